// The chat turn as the page follows it: the events of the stream folded into one record.
import type { ChatEvent } from './sse';

export interface TaskItem {
  text: string;
  due?: string | null;
}

export type ConfirmAnswer = 'yes' | 'no' | 'expired' | { added: number; declined: number };

export interface ConfirmAsk {
  id: string;
  kind: 'yesno' | 'tasks';
  question?: string;
  items?: TaskItem[];
  answer?: ConfirmAnswer;
}

export interface LiveTurn {
  convId: string | null;
  userText: string;
  userTs: number;
  answer: string;
  statuses: string[];
  blocks: unknown[];
  confirms: ConfirmAsk[];
  error: string | null;
  done: boolean;
  stopping: boolean;
  spentCents: number | null;
  hireOffer: unknown;
  incomplete: string | null;
  joined?: JoinedEmployee[];
}

// An employee working in the turn (its face shows while it works).
export interface JoinedEmployee {
  employee: string;
  name: string;
  face: string;
  icon: string;
}

export function newTurn(text: string, convId: string | null, now = Date.now() / 1000): LiveTurn {
  return {
    convId,
    userText: text,
    userTs: now,
    answer: '',
    statuses: [],
    blocks: [],
    confirms: [],
    error: null,
    done: false,
    stopping: false,
    spentCents: null,
    hireOffer: null,
    incomplete: null,
  };
}

function asText(x: unknown): string {
  return typeof x === 'string' ? x : x == null ? '' : JSON.stringify(x);
}

// Applies one event; returns a new record (the old one is left as it was).
export function applyEvent(turn: LiveTurn, ev: ChatEvent): LiveTurn {
  const d = ev.data as Record<string, unknown> | string | null;
  switch (ev.type) {
    case 'start':
      return { ...turn, convId: asText((d as Record<string, unknown>)?.conversation_id) || turn.convId };
    case 'status': {
      const line = asText(d).trim();
      if (!line || turn.statuses[turn.statuses.length - 1] === line) return turn;
      return { ...turn, statuses: [...turn.statuses, line] };
    }
    case 'delta':
      return { ...turn, answer: turn.answer + asText(d) };
    case 'blocks':
      return { ...turn, blocks: [...turn.blocks, d] };
    case 'confirm': {
      const o = (d ?? {}) as Record<string, unknown>;
      const id = asText(o.id);
      if (!id || turn.confirms.some((c) => c.id === id)) return turn;
      const ask: ConfirmAsk =
        o.kind === 'tasks'
          ? {
              id,
              kind: 'tasks',
              items: (Array.isArray(o.items) ? o.items : []).map((it) => {
                const r = (it ?? {}) as Record<string, unknown>;
                return { text: asText(r.text), due: typeof r.due === 'string' && r.due ? r.due : null };
              }),
            }
          : { id, kind: 'yesno', question: asText(o.question) };
      return { ...turn, confirms: [...turn.confirms, ask] };
    }
    case 'hire_offer':
      return { ...turn, hireOffer: d };
    case 'joined': {
      const o = (d ?? {}) as Record<string, unknown>;
      const key = asText(o.employee);
      if (!key || (turn.joined ?? []).some((j) => j.employee === key)) return turn;
      const j: JoinedEmployee = { employee: key, name: asText(o.name) || key, face: asText(o.face), icon: asText(o.icon) || 'velto' };
      return { ...turn, joined: [...(turn.joined ?? []), j] };
    }
    case 'done': {
      const o = (d ?? {}) as Record<string, unknown>;
      return {
        ...turn,
        done: true,
        convId: asText(o.conversation_id) || turn.convId,
        spentCents: typeof o.spent_cents === 'number' ? o.spent_cents : null,
        incomplete: typeof o.incomplete === 'string' && o.incomplete ? o.incomplete : null,
      };
    }
    case 'error':
      return { ...turn, done: true, error: asText(d) || 'error' };
    default:
      return turn; // kinds this page does not show (joined, …)
  }
}

// The line under an answer that was cut short, by the reason the server saved with it.
export function cutNoteKey(reason: string): 'answer_cut_length' | 'answer_cut_filter' | 'answer_cut_stream' {
  if (reason === 'content_filter') return 'answer_cut_filter';
  if (reason === 'stream') return 'answer_cut_stream';
  return 'answer_cut_length';
}

export function answerConfirm(turn: LiveTurn, id: string, answer: ConfirmAnswer): LiveTurn {
  return { ...turn, confirms: turn.confirms.map((c) => (c.id === id ? { ...c, answer } : c)) };
}

// The open question, if any: the oldest one not yet answered.
export function openConfirm(turn: LiveTurn | null): ConfirmAsk | null {
  return turn?.confirms.find((c) => !c.answer) ?? null;
}

// A yes/no question as title and body: "Send to “X” (Teams)?\n\nthe text" shows the recipient
// line on top and the whole text to be sent below it.
export function splitQuestion(q: string): { head: string; body: string } {
  const text = q.replace(/\r\n?/g, '\n').trim();
  const k = text.indexOf('\n\n');
  if (k < 0) return { head: text, body: '' };
  return { head: text.slice(0, k).trim(), body: text.slice(k + 2).replace(/^\n+/, '') };
}

// The body of POST /api/confirm for the task checklist.
export function tasksAnswer(
  id: string,
  n: number,
  selected: Set<number>,
  comments: Record<number, string>,
  reasons: Record<number, string>,
): Record<string, unknown> {
  const sel = [...selected].filter((i) => i >= 0 && i < n).sort((a, b) => a - b);
  const com: Record<string, string> = {};
  for (const i of sel) {
    const c = (comments[i] ?? '').trim();
    if (c) com[String(i)] = c;
  }
  const declined: { i: number; reason: string }[] = [];
  for (let i = 0; i < n; i++) {
    if (!selected.has(i)) declined.push({ i, reason: (reasons[i] ?? '').trim() });
  }
  return { id, ok: true, selected: sel, comments: com, declined };
}
