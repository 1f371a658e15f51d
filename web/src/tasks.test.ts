import { describe, expect, it } from 'vitest';
import { render } from 'preact-render-to-string';
import { h } from 'preact';
import type { TaskRow } from './api';
import { setLang, t } from './i18n';
import { closeLocally, TaskItem, unseenCount } from './tasks';

const row = (over: Partial<TaskRow> = {}): TaskRow => ({
  id: 't1',
  text: 'Отправить смету',
  due: null,
  overdue: false,
  age_days: 3,
  badge: null,
  source: { chat: 'Стройка', who: 'Иван', when: '2026-12-10' },
  notes: [],
  links: 0,
  ...over,
});

const html = (r: TaskRow) => render(h(TaskItem, { row: r, onClose: () => undefined, onNotes: () => undefined }));

describe('task panel', () => {
  it('counts only rows the panel has not shown', () => {
    expect(unseenCount(undefined)).toBe(0);
    expect(unseenCount([row({ badge: 'new' }), row({ id: 't2', badge: 'updated' }), row({ id: 't3' })])).toBe(2);
  });

  it('moves a closed row to the head of the recently closed once', () => {
    const a = row();
    const b = row({ id: 't2', text: 'Позвонить' });
    const first = closeLocally([a, b], [{ id: 't9', text: 'x', closed_at: '2026-12-01', reason: null }], a);
    expect(first.rows.map((r) => r.id)).toEqual(['t2']);
    expect(first.closed.map((c) => c.id)).toEqual(['t1', 't9']);
    // Closed again after an undo: still listed once.
    const again = closeLocally([a, ...first.rows], first.closed, a);
    expect(again.closed.map((c) => c.id)).toEqual(['t1', 't9']);
  });

  it('shows overdue, badge, links and a source that opens its message only when it has one', () => {
    setLang('en');
    const plain = html(row());
    expect(plain).not.toContain('overdue');
    expect(plain).not.toContain('pill');
    expect(plain).not.toContain('<a');
    expect(plain).toContain('Стройка · Иван · 2026-12-10');
    expect(plain).not.toContain(t('task_links', { n: 0 }));

    const marked = html(row({ overdue: true, due: '2026-12-01', badge: 'updated', links: 2, source: { chat: 'Стройка', who: null, when: null, ref: 'telegram:1:2' } }));
    expect(marked).toContain('tp-row overdue');
    expect(marked).toContain(t('task_overdue'));
    expect(marked).toContain(t('task_due', { date: '2026-12-01' }));
    expect(marked).toContain(`pill pill-updated">${t('task_updated')}`);
    expect(marked).toContain(t('task_links', { n: 2 }));
    expect(marked).toMatch(/<a href="#">Стройка<\/a>/);
  });
});
