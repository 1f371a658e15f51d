import { describe, expect, it } from 'vitest';
import { answerConfirm, applyEvent, cutNoteKey, newTurn, openConfirm, splitQuestion, tasksAnswer } from './turn';

const fold = (events: [string, unknown][]) =>
  events.reduce((t, [type, data]) => applyEvent(t, { type, data }), newTurn('вопрос', null, 0));

describe('chat turn', () => {
  it('collects the answer, progress lines and the conversation id', () => {
    const t = fold([
      ['start', { conversation_id: 'aaaaaaaaaaaa' }],
      ['status', 'whatsapp: 12 сообщений'],
      ['status', 'whatsapp: 12 сообщений'],
      ['delta', 'Встреча в '],
      ['delta', 'пятницу [[c1]]'],
      ['joined', { employee: 'x' }],
      ['done', { conversation_id: 'aaaaaaaaaaaa', spent_cents: 0.5 }],
    ]);
    expect(t.convId).toBe('aaaaaaaaaaaa');
    expect(t.statuses).toEqual(['whatsapp: 12 сообщений']);
    expect(t.answer).toBe('Встреча в пятницу [[c1]]');
    expect(t.done && t.spentCents).toBe(0.5);
  });

  it('keeps the partial answer when the turn ends with an error', () => {
    const t = fold([['delta', 'Часть ответа'], ['error', 'ModelError: stream broke']]);
    expect(t.answer).toBe('Часть ответа');
    expect(t.error).toBe('ModelError: stream broke');
    expect(t.done).toBe(true);
  });

  it('marks an answer cut short and picks the line that says why', () => {
    const cut = fold([['delta', 'Часть'], ['done', { conversation_id: 'a', spent_cents: 1, incomplete: 'content_filter' }]]);
    expect(cut.error).toBeNull();
    expect(cut.incomplete).toBe('content_filter');
    expect(fold([['done', { conversation_id: 'a', spent_cents: 1 }]]).incomplete).toBeNull();
    expect(['max_output_tokens', 'length', 'content_filter', 'stream', 'other'].map(cutNoteKey)).toEqual([
      'answer_cut_length',
      'answer_cut_length',
      'answer_cut_filter',
      'answer_cut_stream',
      'answer_cut_length',
    ]);
  });

  it('queues confirmations and answers them in order, ignoring repeats', () => {
    let t = fold([
      ['confirm', { id: 'q1', question: 'Отправить в «Анна» (Telegram)?\n\nПривет!\nДо встречи.' }],
      ['confirm', { id: 'q1', question: 'again' }],
      ['confirm', { id: 'q2', kind: 'tasks', items: [{ text: 'Сдать отчёт', due: '2025-03-01' }, { text: 'Позвонить', due: null }] }],
    ]);
    expect(t.confirms.map((c) => [c.id, c.kind])).toEqual([['q1', 'yesno'], ['q2', 'tasks']]);
    expect(openConfirm(t)?.id).toBe('q1');
    t = answerConfirm(t, 'q1', 'no');
    expect(openConfirm(t)?.items).toEqual([{ text: 'Сдать отчёт', due: '2025-03-01' }, { text: 'Позвонить', due: null }]);
    t = answerConfirm(t, 'q2', 'expired');
    expect(openConfirm(t)).toBeNull();
  });

  it('splits a send question into the recipient line and the whole text', () => {
    expect(splitQuestion('Отправить в «Анна» (Telegram)?\n\nПривет!\n\nДо встречи.')).toEqual({
      head: 'Отправить в «Анна» (Telegram)?',
      body: 'Привет!\n\nДо встречи.',
    });
    expect(splitQuestion('Открыть файл a.pdf?')).toEqual({ head: 'Открыть файл a.pdf?', body: '' });
  });

  it('builds the task answer: selected with comments, the rest declined with reasons', () => {
    const body = tasksAnswer('q2', 3, new Set([2, 0, 7]), { 0: ' до обеда ', 1: 'ignored', 2: '  ' }, { 1: ' уже сделано ' });
    expect(body).toEqual({
      id: 'q2',
      ok: true,
      selected: [0, 2],
      comments: { '0': 'до обеда' },
      declined: [{ i: 1, reason: 'уже сделано' }],
    });
  });
});
