import { describe, expect, test } from 'vitest';
import type { AgendaItem } from './api';
import { dayLabel, groupByDay, isoDay } from './calendar';
import { setLang } from './i18n';

const item = (id: number, date: string): AgendaItem => ({
  id, date, time: '', title: `e${id}`, who: '', chat: '', ref: '', quote: '', personal: false,
  status: 'open', source: 'local', editable: true, kind: 'local',
});

describe('calendar days', () => {
  test('local days across a month end and the day labels', () => {
    setLang('ru');
    const now = new Date(2026, 0, 31, 23, 30);
    expect(isoDay(0, now)).toBe('2026-01-31');
    expect(isoDay(1, now)).toBe('2026-02-01');
    expect(isoDay(-31, now)).toBe('2025-12-31');
    expect(dayLabel('2026-01-30', now)).toBe('Вчера');
    expect(dayLabel('2026-01-31', now)).toBe('Сегодня');
    expect(dayLabel('2026-02-01', now)).toBe('Завтра');
    expect(dayLabel('2026-02-05', now)).toMatch(/5 февраля/);
  });

  test('items grouped by date in their order', () => {
    const groups = groupByDay([item(1, '2026-01-30'), item(2, '2026-01-30'), item(3, '2026-02-01')]);
    expect(groups.map(([d, rows]) => [d, rows.map((r) => r.id)])).toEqual([
      ['2026-01-30', [1, 2]],
      ['2026-02-01', [3]],
    ]);
    expect(groupByDay([])).toEqual([]);
  });
});
