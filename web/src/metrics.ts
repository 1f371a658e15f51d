// The page's own interface events: names and enumerations only, never what the user typed.
// They are queued here and posted to the local server (which joins them to its queue) every
// 30 seconds and when the page is hidden or left. Nothing is recorded or posted while the user
// has "Anonymous usage statistics" switched off.
import { getToken } from './api';

export const FLUSH_MS = 30_000;
export const MAX_QUEUED = 200;

export type Prop = string | number | boolean;
interface Row {
  event: string;
  ts: number;
  props: Record<string, Prop>;
}

let queue: Row[] = [];
let allowed: () => boolean = () => false;

// A value that is safe to send: a short token of ASCII letters, digits and `_ . : / -`, or a
// number or flag. Anything else is dropped, so a caller cannot leak text by mistake.
export function safeProps(props: Record<string, unknown>): Record<string, Prop> {
  const out: Record<string, Prop> = {};
  for (const [k, v] of Object.entries(props)) {
    if (!/^[A-Za-z0-9_.:/-]{1,40}$/.test(k)) continue;
    if (typeof v === 'boolean' || (typeof v === 'number' && Number.isFinite(v))) out[k] = v;
    else if (typeof v === 'string' && /^[A-Za-z0-9_.:/-]{1,64}$/.test(v)) out[k] = v;
  }
  return out;
}

export function track(event: string, props: Record<string, unknown> = {}): void {
  if (!allowed() || !/^[a-z0-9_]{1,40}$/.test(event)) return;
  queue.push({ event, ts: Date.now() / 1000, props: safeProps(props) });
  if (queue.length > MAX_QUEUED) queue = queue.slice(queue.length - MAX_QUEUED);
}

// Sends what is queued; `leaving`: the page is being hidden or closed (the request outlives it).
export function flush(leaving = false): void {
  if (!allowed()) {
    queue = [];
    return;
  }
  if (!queue.length) return;
  const events = queue;
  queue = [];
  void fetch('/api/metrics', {
    method: 'POST',
    headers: { 'X-Token': getToken(), 'Content-Type': 'application/json' },
    body: JSON.stringify({ events }),
    keepalive: leaving,
  }).catch(() => undefined);
}

// Starts the timer and the page-hide sender; `on` is asked before every event and every post.
export function startMetrics(on: () => boolean): () => void {
  allowed = on;
  const timer = setInterval(() => flush(), FLUSH_MS);
  const onHide = () => flush(true);
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') flush(true);
  };
  window.addEventListener('pagehide', onHide);
  document.addEventListener('visibilitychange', onVisibility);
  return () => {
    clearInterval(timer);
    window.removeEventListener('pagehide', onHide);
    document.removeEventListener('visibilitychange', onVisibility);
  };
}

// Tests.
export function queued(): Row[] {
  return queue;
}
export function resetMetrics(on: () => boolean = () => false): void {
  queue = [];
  allowed = on;
}
