import { describe, expect, it } from 'vitest';
import type { WatchCard } from './api';
import { setLang } from './i18n';
import { canSend, handText, mainAction, visibleCards } from './watch';

const card = (id: string, kind: string, extra: Partial<WatchCard> = {}): WatchCard => ({ id, kind, text: 'текст ' + id, ...extra });

describe('watch cards', () => {
  it('keeps the server order without the cards acted on here', () => {
    const list = [card('w1', 'heads_up'), card('w2', 'needs_reply'), card('w3', 'new_task')];
    expect(visibleCards(list, new Set(['w2'])).map((c) => c.id)).toEqual(['w1', 'w3']);
    expect(visibleCards(undefined, new Set())).toEqual([]);
  });

  it('offers sending only with a resolved target chat', () => {
    expect(canSend(card('a', 'needs_reply', { target: { source: 'teams', chat_id: '19:x' } }))).toBe(true);
    expect(canSend(card('b', 'needs_reply', { target: { source: 'teams' } }))).toBe(false);
    expect(canSend(card('c', 'heads_up', { target: { chat_id: '1' } }))).toBe(false);
    expect(mainAction(card('d', 'new_task'))).toEqual({ label: 'watch_accept_task', action: 'accept' });
  });

  it('hands the card to the assistant with its chat, quote and draft', () => {
    setLang('ru');
    const text = handText(card('w9', 'needs_reply', { source: { chat: 'Продажи', who: 'Олег' }, quote: 'Когда?', draft: 'Завтра' }));
    expect(text.split('\n')).toEqual(['Помоги с карточкой «Пока вас не было»:', 'Нужен ответ: текст w9', 'Продажи · Олег', '«Когда?»', 'Черновик: Завтра']);
  });
});
