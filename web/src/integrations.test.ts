import { describe, expect, test } from 'vitest';
import { setLang } from './i18n';
import { integrationLine } from './integrations';

describe('integration status line', () => {
  test('each check result in the user words', () => {
    setLang('en');
    const cases: [string, boolean | null, string, string][] = [
      ['zendesk', true, 'Anna', 'connected · agent Anna'],
      ['zendesk', true, '', 'connected · agent —'],
      ['engine', true, '12', 'connected · 12 ready queries'],
      ['engine', false, 'needs_token', 'needs a token or Microsoft sign-in'],
      ['pipedrive', true, 'Boris', 'connected · Boris'],
      ['jira', false, 'not_configured', 'not connected'],
      ['jira', false, 'HttpError: jira HTTP 401', 'failed: HttpError: jira HTTP 401'],
      ['jira', null, 'checking', 'checking…'],
    ];
    for (const [name, ok, detail, want] of cases) expect(integrationLine(name, ok, detail)).toBe(want);
  });
});
