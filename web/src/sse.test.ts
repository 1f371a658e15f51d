import { describe, expect, it } from 'vitest';
import { parseChatEvent, readSse, SseParser, type SseEvent } from './sse';

function parseAll(chunks: string[]): SseEvent[] {
  const got: SseEvent[] = [];
  const p = new SseParser((e) => got.push(e));
  for (const c of chunks) p.push(c);
  p.end();
  return got;
}

// A body that delivers the given byte chunks one by one.
function body(chunks: Uint8Array[]): ReadableStream<Uint8Array> {
  let i = 0;
  return new ReadableStream({
    pull(ctrl) {
      if (i < chunks.length) ctrl.enqueue(chunks[i++]);
      else ctrl.close();
    },
  });
}

const wire =
  'data: {"type": "start", "data": {"conversation_id": "abc123def456"}}\n\n' +
  ': ping\n\n' +
  'data: {"type": "delta", "data": "Привет, "}\n\n' +
  ': ping\n\n' +
  'data: {"type": "delta", "data": "мир [[c1]]"}\n\n' +
  'data: {"type": "done", "data": {"conversation_id": "abc123def456", "spent_cents": 1.25}}\n\n';

describe('SSE reader', () => {
  it('yields the same events however the stream is cut, pings skipped', () => {
    const whole = parseAll([wire]);
    expect(whole.map((e) => parseChatEvent(e)?.type)).toEqual(['start', 'delta', 'delta', 'done']);
    // every possible single cut point, and one character at a time
    for (let k = 0; k <= wire.length; k++) {
      expect(parseAll([wire.slice(0, k), wire.slice(k)])).toEqual(whole);
    }
    expect(parseAll([...wire])).toEqual(whole);
  });

  it('handles CRLF and CR line ends, a CRLF split across chunks, multi-line data and a BOM', () => {
    const got = parseAll(['\ufeffdata: a\r', '\ndata: b\r\n\r', '\nevent: x\rdata:c\r\r']);
    expect(got).toEqual([
      { event: 'message', data: 'a\nb', id: undefined },
      { event: 'x', data: 'c', id: undefined },
    ]);
  });

  it('drops an event that never got its closing blank line', () => {
    expect(parseAll(['data: {"type": "delta", "data": "x"}\n'])).toEqual([]);
  });

  it('decodes characters split between byte chunks', async () => {
    const bytes = new TextEncoder().encode(wire);
    // cut inside the two-byte "П" and inside a four-byte emoji-free stretch of Cyrillic
    const at = bytes.indexOf(0xd0) + 1;
    const chunks = [bytes.slice(0, at), bytes.slice(at, at + 3), bytes.slice(at + 3)];
    const got: SseEvent[] = [];
    await readSse(body(chunks), (e) => got.push(e));
    const deltas = got.map(parseChatEvent).filter((e) => e?.type === 'delta').map((e) => e!.data);
    expect(deltas.join('')).toBe('Привет, мир [[c1]]');
  });

  it('ignores data lines that are not chat records', () => {
    expect(parseChatEvent({ event: 'message', data: 'not json' })).toBeNull();
    expect(parseChatEvent({ event: 'message', data: '[1, 2]' })).toBeNull();
    expect(parseChatEvent({ event: 'message', data: '{"type": "status", "data": "читаю…"}' })).toEqual({
      type: 'status',
      data: 'читаю…',
    });
  });
});
