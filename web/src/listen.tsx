// Listening to a digest: the "Listen" button under a digest message and the one player of the
// page. A new episode plays its pieces in order while the server is still making the rest (the
// story snapshot of the status tells which are ready); a finished one plays its whole file.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, startStory, stopStory, storyAudioUrl, type Message, type StateReply, type StorySnapshot } from './api';
import { t } from './i18n';
import { IconStop } from './icons';
import { loadConversation, toast, useStore } from './store';

export type Phase = 'idle' | 'script' | 'tts' | 'playing' | 'done' | 'stopped' | 'error';

export interface PlayerState {
  key: string | null; // "<conversation id>:<message ts>" of the message being narrated
  storyId: string | null;
  phase: Phase;
  snap: StorySnapshot | null;
  next: number; // index in snap.parts of the piece playing now (or to play next)
  full: boolean; // the whole episode is playing
  error: string;
}

const POLL_MS = 500;

let player: PlayerState = { key: null, storyId: null, phase: 'idle', snap: null, next: 0, full: false, error: '' };
const listeners = new Set<() => void>();
let audio: HTMLAudioElement | null = null;
let pollTimer: ReturnType<typeof setTimeout> | null = null;
let pieceBusy = false; // a piece is loaded and playing (or about to)

function set(patch: Partial<PlayerState>): void {
  player = { ...player, ...patch };
  for (const l of listeners) l();
}

export function msgKey(convId: string, ts: number): string {
  return `${convId}:${ts}`;
}

function element(): HTMLAudioElement {
  if (audio) return audio;
  audio = document.createElement('audio');
  audio.className = 'story-audio';
  audio.preload = 'auto';
  audio.hidden = true;
  document.body.appendChild(audio);
  audio.addEventListener('ended', onEnded);
  audio.addEventListener('error', () => {
    if (!player.full) onEnded(); // a piece that cannot load is skipped
  });
  return audio;
}

function play(ref: string): void {
  const a = element();
  a.src = storyAudioUrl(ref);
  pieceBusy = true;
  void a.play().catch(() => {
    /* the browser refused (no user gesture): the button stays to try again */
    pieceBusy = false;
  });
}

// Plays the next ready piece when nothing plays.
function advance(): void {
  const snap = player.snap;
  if (!snap || player.full || pieceBusy) return;
  if (player.phase === 'stopped' || player.phase === 'error') return;
  const part = snap.parts[player.next];
  if (part) {
    set({ phase: 'playing' });
    play(part.ref);
    return;
  }
  if (snap.stage === 'done' && player.next >= snap.parts.length) finished();
}

function onEnded(): void {
  pieceBusy = false;
  if (player.full) {
    set({ phase: 'done', full: false });
    return;
  }
  set({ next: player.next + 1 });
  advance();
}

function finished(): void {
  set({ phase: 'done' });
  stopPolling();
  const convId = player.snap?.conversation_id;
  if (convId) void loadConversation(convId); // the message now carries its audio record
}

function stopPolling(): void {
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = null;
}

async function poll(): Promise<void> {
  pollTimer = null;
  let snap: StorySnapshot | null | undefined;
  try {
    snap = (await get<StateReply>('/api/state')).story;
  } catch {
    snap = player.snap; // try again at the next tick
  }
  if (!snap || snap.id !== player.storyId) {
    // another story took over (the newest wins)
    if (player.phase !== 'done') set({ phase: 'stopped' });
    return;
  }
  set({ snap });
  if (snap.stage === 'error') {
    set({ phase: 'error', error: snap.error });
    return;
  }
  if (snap.stage === 'stopped') {
    element().pause();
    pieceBusy = false;
    set({ phase: 'stopped' });
    return;
  }
  if (player.phase === 'script' || player.phase === 'tts') set({ phase: snap.stage === 'script' ? 'script' : 'tts' });
  advance();
  if (snap.stage !== 'done') pollTimer = setTimeout(() => void poll(), POLL_MS);
}

function follow(key: string, snap: StorySnapshot): void {
  stopPolling();
  audio?.pause();
  pieceBusy = false;
  set({ key, storyId: snap.id, snap, phase: snap.stage === 'script' ? 'script' : 'tts', next: 0, full: false, error: '' });
  element(); // made inside the click, so later plays are allowed
  advance();
  pollTimer = setTimeout(() => void poll(), POLL_MS);
}

// The button: a message with an episode replays it at once; otherwise a story is started.
export async function listen(convId: string, msg: Message): Promise<void> {
  const key = msgKey(convId, msg.ts);
  const ref = msg.audio?.ref ?? (player.key === key && player.phase === 'done' ? player.snap?.ref : null);
  if (ref) {
    stopPolling();
    audio?.pause();
    set({ key, storyId: null, phase: 'playing', full: true, error: '', next: 0 });
    play(ref);
    return;
  }
  try {
    follow(key, await startStory(convId, msg.ts));
  } catch (e) {
    // A story of this very message is already being made (the chat asked for it, or it started
    // by itself after the digest): the player joins it.
    if (e instanceof ApiError && e.status === 409) {
      const running = await get<StateReply>('/api/state')
        .then((st) => st.story)
        .catch(() => null);
      if (running && running.conversation_id === convId && Math.abs(running.ts - msg.ts) < 0.001) {
        follow(key, running);
        return;
      }
    }
    const text = e instanceof ApiError ? e.text : String(e);
    set({ key, phase: 'error', error: text, storyId: null });
  }
}

export async function stopListening(): Promise<void> {
  audio?.pause();
  pieceBusy = false;
  const running = player.phase === 'script' || player.phase === 'tts' || (player.phase === 'playing' && !player.full);
  set({ phase: 'stopped', full: false });
  if (running) {
    try {
      await stopStory();
    } catch (e) {
      toast(e instanceof ApiError ? e.text : String(e));
    }
  }
}

export function usePlayer(): PlayerState {
  const [, force] = useState(0);
  useEffect(() => {
    const l = () => force((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return player;
}

// The status line of the player for the message it narrates.
export function statusText(p: PlayerState): string {
  const snap = p.snap;
  const total = snap?.total ?? 0;
  switch (p.phase) {
    case 'script':
      return t('listen_script');
    case 'tts':
      return t('listen_voicing', { n: snap?.parts.length ?? 0, total });
    case 'playing':
      if (p.full) return '';
      return t('listen_playing', { n: Math.min(p.next + 1, total), total });
    case 'stopped':
      return t('listen_stopped');
    case 'error':
      return t('listen_failed', { detail: p.error });
    default:
      return '';
  }
}

export function ListenBar({ convId, msg }: { convId: string; msg: Message }) {
  const p = usePlayer();
  const mine = p.key === msgKey(convId, msg.ts);
  const active = mine && (p.phase === 'script' || p.phase === 'tts' || p.phase === 'playing');
  const done = !!msg.audio || (mine && p.phase === 'done' && !!p.snap?.ref);
  const seconds = msg.audio?.seconds ?? (mine ? p.snap?.seconds : 0) ?? 0;
  const ready = mine ? (p.snap?.parts.length ?? 0) : 0;
  const total = mine ? (p.snap?.total ?? 0) : 0;
  // A story of this message that the player has not joined (started from the chat or by itself
  // after the digest): the status poll tells, and the button joins it.
  const other = useStore().state?.story;
  const elsewhere =
    !mine && !!other && other.conversation_id === convId && Math.abs(other.ts - msg.ts) < 0.001 && (other.stage === 'script' || other.stage === 'tts');
  const status = mine ? statusText(p) : elsewhere ? t(other!.stage === 'script' ? 'listen_script' : 'listen_voicing', { n: other!.parts.length, total: other!.total }) : '';
  return (
    <div class={'listen' + (active ? ' listen-active' : '')} data-phase={mine ? p.phase : 'idle'}>
      {active ? (
        <button class="btn btn-small listen-btn" onClick={() => void stopListening()}>
          <IconStop />
          <span>{t('listen_stop')}</span>
        </button>
      ) : (
        <button class="btn btn-small listen-btn" onClick={() => void listen(convId, msg)}>
          <span aria-hidden="true">▶</span>
          <span>{done ? t('listen_again') : t('listen')}</span>
        </button>
      )}
      {done && seconds > 0 && !active && <span class="muted small">{t('listen_full', { mm: Math.max(1, Math.round(seconds / 60)) })}</span>}
      {mine && !p.full && total > 0 && (p.phase === 'tts' || p.phase === 'playing') && (
        <progress class="listen-progress" max={total} value={ready} aria-label={status} />
      )}
      {status && (
        <span class={'small listen-status' + (mine && p.phase === 'error' ? ' error' : ' muted')} role="status">
          {status}
        </span>
      )}
    </div>
  );
}

// Settings: the episode's format and speaking speed (for episodes made from now on).
export function StorySettings({ st, save }: { st: StateReply; save: (body: Record<string, unknown>) => Promise<boolean> }) {
  const [speed, setSpeed] = useState(st.story_speed ?? 1.15);
  useEffect(() => setSpeed(st.story_speed ?? 1.15), [st.story_speed]);
  const format = st.story_format ?? 'podcast';
  return (
    <>
      <div class="field toggle-row">
        <div>
          <div class="field-label" id="story-format-label">{t('story_format')}</div>
          <p class="field-hint">{t('story_format_hint')}</p>
        </div>
        <select
          class="input"
          aria-labelledby="story-format-label"
          value={format}
          onChange={(e) => void save({ story_format: (e.target as HTMLSelectElement).value })}
        >
          <option value="podcast">{t('story_format_podcast')}</option>
          <option value="story">{t('story_format_story')}</option>
        </select>
      </div>
      <div class="field toggle-row">
        <div>
          <label class="field-label" for="story-speed">{t('story_speed')}</label>
          <p class="field-hint">{t('story_speed_hint')}</p>
        </div>
        <div class="story-speed">
          <input
            id="story-speed"
            type="range"
            min={0.8}
            max={1.4}
            step={0.05}
            value={speed}
            onInput={(e) => setSpeed(Number((e.target as HTMLInputElement).value))}
            onChange={(e) => void save({ story_speed: Number((e.target as HTMLInputElement).value) })}
          />
          <output for="story-speed">{speed.toFixed(2)}×</output>
        </div>
      </div>
    </>
  );
}
