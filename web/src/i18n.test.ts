import { describe, expect, it } from 'vitest';
import { readToken } from './api';
import { dayGroup, fmtDay, fmtNumber, setLang } from './i18n';
import { parseHash } from './store';

describe('locale formatting', () => {
  it('writes numbers and dates the way the interface language does', () => {
    const now = new Date(2025, 5, 15, 12, 0);
    setLang('ru');
    expect(fmtNumber(240000)).toBe('240\u00a0000');
    expect(fmtDay('2025-03-07', now)).toBe('7 мар.');
    expect(fmtDay('2024-03-07', now)).toMatch(/^7 мар\. 2024/);
    setLang('de');
    expect(fmtNumber(240000)).toBe('240.000');
    expect(fmtDay('2025-03-07', now)).toBe('7. März');
    setLang('el');
    expect(fmtDay('2025-03-07', now)).toBe('7 Μαρ');
    expect(fmtDay('', now)).toBe('');
    setLang('ru');
  });

  it('groups conversations by local day around midnight', () => {
    const now = new Date(2025, 5, 15, 0, 5);
    const at = (d: Date) => d.getTime() / 1000;
    expect(dayGroup(at(new Date(2025, 5, 15, 0, 1)), now)).toBe('today');
    expect(dayGroup(at(new Date(2025, 5, 14, 23, 59)), now)).toBe('yesterday');
    expect(dayGroup(at(new Date(2025, 5, 13, 23, 59)), now)).toBe('earlier');
    // the first of a month looks back into the previous month
    expect(dayGroup(at(new Date(2025, 4, 31, 10)), new Date(2025, 5, 1, 9))).toBe('yesterday');
  });
});

describe('page address', () => {
  it.each([
    ['', 'chat', null],
    ['#/', 'chat', null],
    ['#/c/a1b2c3d4e5f6', 'chat', 'a1b2c3d4e5f6'],
    ['#/c/../../etc', 'chat', null],
    ['#/connectors', 'connectors', null],
    ['#/settings', 'settings', null],
    ['#/unknown', 'chat', null],
  ])('%j opens %s %s', (hash, view, id) => {
    expect(parseHash(hash)).toEqual({ view, convId: id });
  });

  it('takes the token the server wrote into the page, else the address', () => {
    const doc = (content: string | null) =>
      ({ querySelector: () => (content === null ? null : { getAttribute: () => content }) }) as unknown as Document;
    const loc = { search: '?t=from-url&vibrant=1' } as Location;
    expect(readToken(doc('abc_DEF-123'), loc)).toBe('abc_DEF-123');
    expect(readToken(doc('__TOKEN__'), loc)).toBe('from-url'); // not replaced (development server)
    expect(readToken(doc(null), loc)).toBe('from-url');
  });
});
