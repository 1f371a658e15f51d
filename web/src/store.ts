// The page's state in one place, with the actions that change it. Components read it through
// useStore() and re-render on every change.
import { useEffect, useState } from 'preact/hooks';
import {
  ApiError,
  get,
  post,
  q,
  startChat,
  type BusyInfo,
  type ConvBrief,
  type Conversation,
  type PanelLine,
  type SetupReply,
  type StateReply,
} from './api';
import { lang, setLang, t } from './i18n';
import { track } from './metrics';
import { parseChatEvent, readSse } from './sse';
import { answerConfirm, applyEvent, newTurn, openConfirm, type ConfirmAnswer, type ConfirmAsk, type LiveTurn } from './turn';

export type View = 'chat' | 'connectors' | 'settings' | 'tasks' | 'projects' | 'calendar' | 'memory' | 'money' | 'team' | 'shows' | 'recordings';

// What a finished turn leaves behind for its saved message: the progress lines and the
// answers given to its questions are not part of the stored conversation.
export interface TurnExtras {
  statuses: string[];
  confirms: ConfirmAsk[];
  stopped: boolean;
  hireOffer?: unknown; // the hiring offer made after the turn
}

export interface Panel {
  label: string;
  n: number;
  ref: string | null;
  convId: string | null;
  loading: boolean;
  lines: PanelLine[] | null;
  error: string | null;
}

export interface Store {
  view: View;
  convId: string | null;
  conv: Conversation | null;
  convLoading: boolean;
  convError: string | null;
  convs: ConvBrief[];
  convsLoaded: boolean;
  search: string;
  live: LiveTurn | null;
  extras: Record<string, TurnExtras>;
  state: StateReply | null;
  stateFailed: boolean;
  setup: SetupReply | null;
  setupDone: boolean; // false while the first-run screens are shown
  busy: BusyInfo | null; // set by a refused chat request
  panel: Panel | null;
  picker: string | null;
  drawer: boolean;
  draft: string;
  pendingAsk: { id: string; question: string } | null; // a question known only from the status
  answered: string[]; // ids of questions answered in this page
  toast: string | null;
  following: string | null; // a conversation whose turn runs without this page's stream (after a reload)
  taskCount: number; // open tasks the panel has not shown yet
}

let store: Store = {
  view: 'chat',
  convId: null,
  conv: null,
  convLoading: false,
  convError: null,
  convs: [],
  convsLoaded: false,
  search: '',
  live: null,
  extras: {},
  state: null,
  stateFailed: false,
  setup: null,
  setupDone: true,
  busy: null,
  panel: null,
  picker: null,
  drawer: false,
  draft: '',
  pendingAsk: null,
  answered: [],
  toast: null,
  following: null,
  taskCount: 0,
};

const listeners = new Set<() => void>();

export function getStore(): Store {
  return store;
}

export function update(patch: Partial<Store> | ((s: Store) => Partial<Store>)): void {
  const p = typeof patch === 'function' ? patch(store) : patch;
  store = { ...store, ...p };
  listeners.forEach((l) => l());
}

export function useStore(): Store {
  const [, tick] = useState(0);
  useEffect(() => {
    const l = () => tick((x) => x + 1);
    listeners.add(l);
    return () => {
      listeners.delete(l);
    };
  }, []);
  return store;
}

let toastTimer: ReturnType<typeof setTimeout> | undefined;
export function toast(text: string): void {
  update({ toast: text });
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => update({ toast: null }), 3500);
}

// ---- routing: #/c/<id>, #/connectors, #/settings ----

export function parseHash(hash: string): { view: View; convId: string | null } {
  const h = hash.replace(/^#\/?/, '');
  if (h === 'connectors') return { view: 'connectors', convId: null };
  if (h === 'settings') return { view: 'settings', convId: null };
  if (h === 'tasks') return { view: 'tasks', convId: null };
  if (h === 'projects') return { view: 'projects', convId: null };
  if (h === 'calendar') return { view: 'calendar', convId: null };
  if (h === 'money') return { view: 'money', convId: null };
  if (h === 'memory') return { view: 'memory', convId: null };
  if (h === 'team') return { view: 'team', convId: null };
  if (h === 'shows') return { view: 'shows', convId: null };
  if (h === 'recordings') return { view: 'recordings', convId: null };
  const m = /^c\/([0-9a-f]{6,64})$/.exec(h);
  return { view: 'chat', convId: m ? m[1] : null };
}

export function navigate(view: View, convId: string | null = null): void {
  const hash = view === 'chat' ? (convId ? `#/c/${convId}` : '#/') : `#/${view}`;
  if (location.hash !== hash) history.pushState(null, '', location.pathname + location.search + hash);
  applyRoute(view, convId);
}

export function applyRoute(view: View, convId: string | null): void {
  const s = store;
  if (view !== s.view) track('ui_view', { view });
  update({ view, drawer: false });
  if (view !== 'chat') return;
  if (convId === s.convId && (s.conv || s.live || convId === null)) return;
  // Switching away from a running turn keeps it running; its conversation is shown again
  // when the user comes back.
  update({ convId, conv: null, convError: null, panel: null });
  if (convId) void loadConversation(convId);
}

// ---- status and lists ----

export async function refreshState(): Promise<void> {
  try {
    const st = await get<StateReply>('/api/state');
    const was = store.state?.language;
    if (st.language && st.language !== was) setLang(st.language);
    let pendingAsk = store.pendingAsk;
    const cp = st.confirm_pending;
    if (cp && cp.id && !store.answered.includes(cp.id) && !store.live?.confirms.some((c) => c.id === cp.id)) pendingAsk = cp;
    else if (!cp) pendingAsk = null;
    update({ state: st, stateFailed: false, pendingAsk, busy: st.busy ? store.busy : null });
    followTurn(st.busy ? st.busy_info?.conversation_id ?? null : null);
    // a click on a notification asks the page to open a conversation (handed out once)
    const open = st.pending_open?.conversation_id;
    if (open && store.setupDone) navigate('chat', open);
  } catch (e) {
    update({ stateFailed: true });
    if (e instanceof ApiError && e.status === 404) return; // an older server without the status route
  }
}

// A turn this page did not start (the page was reloaded, or another window asked): its
// conversation shows the running state, and the answer is loaded when the turn ends.
export function followTurn(runningConv: string | null): void {
  const ownRunning = !!store.live && !store.live.done;
  const was = store.following;
  const now = ownRunning ? null : runningConv;
  if (was === now) return;
  update({ following: now });
  if (was && !ownRunning) {
    if (store.convId === was) void loadConversation(was);
    void refreshConvs();
  }
}

// How soon the status is asked again: often while a turn is followed, so its answer appears
// soon after it ends.
export function pollDelay(hidden: boolean): number {
  if (store.following) return FOLLOW_POLL_MS;
  return hidden ? 30000 : 5000;
}
const FOLLOW_POLL_MS = 1500;

export async function refreshSetup(): Promise<SetupReply | null> {
  try {
    const s = await get<SetupReply>('/api/setup');
    update({ setup: s });
    return s;
  } catch {
    return null;
  }
}

let searchSeq = 0;
export async function refreshConvs(): Promise<void> {
  const seq = ++searchSeq;
  const needle = store.search.trim();
  try {
    const r = await get<{ items: ConvBrief[] }>(`/api/conversations/search?${q({ q: needle, limit: 50 })}`);
    if (seq === searchSeq) update({ convs: r.items ?? [], convsLoaded: true });
  } catch {
    if (seq === searchSeq) update({ convsLoaded: true });
  }
}

export async function loadConversation(id: string): Promise<void> {
  update({ convLoading: true, convError: null });
  try {
    const c = await get<Conversation>(`/api/conversations/${encodeURIComponent(id)}`);
    if (store.convId === id) update({ conv: c, convLoading: false });
  } catch (e) {
    if (store.convId === id) update({ convLoading: false, convError: e instanceof ApiError && e.status === 404 ? 'not_found' : (e as ApiError).text });
  }
}

// ---- the chat turn ----

function setLive(f: (t: LiveTurn) => LiveTurn): void {
  if (store.live) update({ live: f(store.live) });
}

// `employee`: a delegate role the question is addressed to (its card answers).
export async function send(text: string, employee?: string): Promise<void> {
  const body = text.trim();
  if (!body || (store.live && !store.live.done)) return;
  const convId = store.convId;
  update({ live: newTurn(body, convId), busy: null, draft: '', panel: null });
  track('ui_send', { employee: !!employee, new_conversation: !convId });
  let res: Response;
  try {
    res = await startChat({ text: body, conversation_id: convId ?? undefined, employee });
  } catch (e) {
    const err = e as ApiError;
    if (err.status === 409) {
      const d = err.detail as { busy?: BusyInfo } | null;
      update({ live: null, draft: body, busy: d?.busy ?? { conversation_id: null, title: '', via: 'mac', since: Date.now() / 1000 } });
      return;
    }
    setLive((t) => ({ ...t, done: true, error: err.status === 0 ? 'network' : err.status === 400 ? `access:${err.text}` : err.text }));
    if (err.status === 400 && err.text === 'empty') update({ live: null });
    return;
  }
  let ended = false;
  try {
    await readSse(res.body!, (e) => {
      const ev = parseChatEvent(e);
      if (!ev || !store.live) return;
      const before = store.live;
      const after = applyEvent(before, ev);
      if (after === before) return;
      update({ live: after });
      if (ev.type === 'start' && after.convId && store.convId !== after.convId && store.view === 'chat' && store.convId === convId) {
        // the new conversation gets its address; the list gets its entry
        history.replaceState(null, '', location.pathname + location.search + `#/c/${after.convId}`);
        update({ convId: after.convId });
        void refreshConvs();
      }
      if (ev.type === 'done' || ev.type === 'error') ended = true;
    });
  } catch {
    /* the connection broke: reported below */
  }
  if (!ended) {
    setLive((t) => ({ ...t, done: true, error: t.error ?? 'network' }));
    return;
  }
  if (store.live?.error) {
    await keepCutAnswer();
    return;
  }
  await finishTurn();
}

// A turn that failed after part of the answer had streamed: the server kept that part (marked
// incomplete), so the saved conversation replaces the live turn and its line says what happened.
async function keepCutAnswer(): Promise<void> {
  const live = store.live;
  if (!live || !live.convId || !live.answer.trim()) return;
  try {
    const c = await get<Conversation>(`/api/conversations/${encodeURIComponent(live.convId)}`);
    const last = c.messages[c.messages.length - 1];
    if (!last || last.role !== 'assistant' || !last.incomplete) return;
    if (store.live === live && store.convId === c.id) update({ conv: c, live: null });
  } catch {
    /* keep the live turn with its error on screen */
  }
  void refreshConvs();
}

// After `done`: the saved conversation replaces the live turn (it carries the citation map),
// keeping the turn's progress lines and answered questions beside the saved message.
async function finishTurn(): Promise<void> {
  const live = store.live;
  if (!live || live.error || !live.convId) {
    void refreshConvs();
    return;
  }
  try {
    const c = await get<Conversation>(`/api/conversations/${encodeURIComponent(live.convId)}`);
    const idx = c.messages.length - 1;
    const extras = { ...store.extras };
    if (idx >= 0 && c.messages[idx].role === 'assistant') {
      extras[`${c.id}:${idx}`] = { statuses: live.statuses, confirms: live.confirms, stopped: live.stopping, hireOffer: live.hireOffer };
    }
    if (store.live === live) {
      if (store.convId === c.id) update({ conv: c, live: null, extras });
      else update({ live: null, extras });
    }
  } catch {
    /* keep the live turn on screen */
  }
  void refreshConvs();
  void refreshState();
}

export async function stop(): Promise<void> {
  if (!store.live || store.live.done) return;
  setLive((t) => ({ ...t, stopping: true }));
  try {
    await post('/api/stop');
  } catch {
    /* the turn ends by itself then */
  }
}

export function newChat(): void {
  navigate('chat', null);
  update({ convId: null, conv: null, convError: null, panel: null });
  if (store.live?.done) update({ live: null });
}

// ---- confirmations ----

export async function answerYesNo(ask: { id: string }, ok: boolean): Promise<void> {
  await sendAnswer(ask.id, { id: ask.id, ok }, ok ? 'yes' : 'no');
}

export async function sendAnswer(id: string, body: Record<string, unknown>, local: ConfirmAnswer): Promise<void> {
  let result: ConfirmAnswer = local;
  try {
    const r = await post<{ ok: boolean; expired?: boolean }>('/api/confirm', body);
    if (!r.ok && r.expired) result = 'expired';
  } catch {
    result = 'expired';
  }
  setLive((t) => answerConfirm(t, id, result));
  update((s) => ({ answered: [...s.answered, id], pendingAsk: s.pendingAsk?.id === id ? null : s.pendingAsk }));
}

export function currentAsk(s: Store): ConfirmAsk | null {
  const own = openConfirm(s.live);
  if (own) return own;
  if (s.pendingAsk && !s.answered.includes(s.pendingAsk.id)) return { id: s.pendingAsk.id, kind: 'yesno', question: s.pendingAsk.question };
  return null;
}

// ---- source panel ----

export async function openSource(label: string, n: number, ref: string | null, convId: string | null): Promise<void> {
  update({ panel: { label, n, ref, convId, loading: true, lines: null, error: null } });
  try {
    const path = ref ? `/api/msg?${q({ ref, around: 5 })}` : `/api/msg?${q({ cite: label, conversation_id: convId, around: 5 })}`;
    const r = await get<{ ref: string; thread: PanelLine[] }>(path);
    if (store.panel?.label === label) update({ panel: { ...store.panel, loading: false, lines: r.thread ?? [], ref: r.ref || ref } });
  } catch (e) {
    if (store.panel?.label === label) update({ panel: { ...store.panel, loading: false, error: (e as ApiError).text ?? 'error' } });
  }
}

// Saves settings; a refusal is shown as a toast and gives false.
export async function saveSetting(body: Record<string, unknown>): Promise<boolean> {
  try {
    await post('/api/settings', body);
    return true;
  } catch (e) {
    toast(t('save_failed', { detail: (e as ApiError).text }));
    return false;
  }
}

// Switches the interface language at once and saves it; a refused save switches back.
export async function changeLanguage(code: string): Promise<void> {
  const before = lang();
  setLang(code);
  update({}); // redraw at once in the new language
  if (!(await saveSetting({ language: code }))) {
    setLang(before);
    update({});
    return;
  }
  await refreshState();
}
