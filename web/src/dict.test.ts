import { describe, expect, it } from 'vitest';
import { DICT, LANGS } from './dict';
import { placeholders, t } from './i18n';

describe('dictionary', () => {
  it('has every key in all seven languages, non-empty, with the same placeholders', () => {
    const problems: string[] = [];
    for (const [key, row] of Object.entries(DICT)) {
      if (row.length !== LANGS.length) problems.push(`${key}: ${row.length} texts`);
      const want = placeholders(row[0]).join(',');
      row.forEach((text, i) => {
        if (!text.trim()) problems.push(`${key}/${LANGS[i]}: empty`);
        if (placeholders(text).join(',') !== want) problems.push(`${key}/${LANGS[i]}: placeholders ${placeholders(text)} vs ${want}`);
      });
    }
    expect(problems).toEqual([]);
  });

  it('looks texts up by language and fills placeholders', () => {
    expect(t('selected_of', { n: 3, total: 10 }, 'ru')).toBe('Выбрано 3 из 10');
    expect(t('selected_of', { n: 3, total: 10 }, 'el')).toBe('3 από 10 επιλεγμένες');
    expect(t('version', {}, 'de')).toBe('Version {v}');
  });
});
