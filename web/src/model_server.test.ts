import { describe, expect, it } from 'vitest';
import { checkWords, httpWarning } from './model_server';

describe('own model server block', () => {
  it('warns about plain http only outside loopback and private networks', () => {
    const cases: [string, boolean][] = [
      ['http://127.0.0.1:8080/v1', false],
      ['http://localhost:11434/v1', false],
      ['http://192.168.1.20:8000/v1', false],
      ['http://10.0.0.5/v1', false],
      ['http://172.20.1.1/v1', false],
      ['http://[::1]:8080/v1', false],
      ['http://[fd00::5]/v1', false],
      ['https://models.example.com/v1', false],
      ['http://172.32.0.1/v1', true],
      ['http://203.0.113.7:8080/v1', true],
      ['http://gpu-box.example.com/v1', true],
      ['not a url', false],
    ];
    for (const [url, warn] of cases) expect(httpWarning(url), url).toBe(warn);
  });

  it('says the check result in words', () => {
    expect(checkWords({ ok: true, tools: true, detail: 'tool_call_ok', ms: 812 })).toMatch(/812/);
    expect(checkWords({ ok: true, tools: true, detail: 'tool_call_ok', ms: 1 })).not.toBe(
      checkWords({ ok: true, tools: false, detail: 'no_tool_call', ms: 1 }),
    );
    expect(checkWords({ ok: true, tools: true, detail: 'tool_call_wrong', ms: 1 })).not.toBe(
      checkWords({ ok: true, tools: true, detail: 'tool_call_ok', ms: 1 }),
    );
    expect(checkWords({ ok: false, tools: false, detail: 'connection refused', ms: 0 })).toContain('connection refused');
  });
});
