// The update banner: the new version, Install (or why this copy cannot install it), download
// progress, verification, "restarting…", an error with Retry. After the restart the page waits
// for the new server and loads itself again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, get, startUpdate, updateInfo, type UpdateInfo } from './api';
import type { Key } from './dict';
import { t } from './i18n';
import { track } from './metrics';

export const CHECK_MS = 30 * 60_000; // how often the offer is asked again
export const RUNNING_MS = 1000; // while an update runs

const running = (u: UpdateInfo | null) => !!u && (u.stage === 'download' || u.stage === 'verify' || u.stage === 'restart');

export function whyText(why: string): string {
  const key = `update_why_${why}`;
  return ['package', 'dev', 'readonly', 'no_key'].includes(why) ? t(key as Key) : why;
}

// Polls the old address until the restarted server answers, then reloads the page.
async function waitForRestart(): Promise<void> {
  let down = false;
  for (let i = 0; i < 180; i++) {
    await new Promise((r) => setTimeout(r, 1000));
    try {
      await get('/api/about');
      if (down) {
        location.reload();
        return;
      }
    } catch (e) {
      if ((e as ApiError).status === 0) down = true;
      else if (down) {
        location.reload();
        return;
      }
    }
  }
}

// One update state for the banner and the offer's actions (shown inside the "new version" notice).
let current: UpdateInfo | null = null;
const listeners = new Set<() => void>();
function publish(u: UpdateInfo | null): void {
  current = u;
  listeners.forEach((l) => l());
}
async function refreshUpdate(): Promise<void> {
  try {
    publish(await updateInfo());
  } catch {
    /* offline: keep what is shown */
  }
}
async function install(): Promise<void> {
  const info = current;
  if (!info) return;
  track('update_install', { stage: info.stage });
  try {
    publish({ ...info, ...(await startUpdate()) });
  } catch (e) {
    publish({ ...info, stage: 'error', error: (e as ApiError).text });
  }
}
function useUpdate(): UpdateInfo | null {
  const [, bump] = useState(0);
  useEffect(() => {
    const l = () => bump((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return current;
}

// Install, or why this copy cannot install the offered version.
export function UpdateActions() {
  const info = useUpdate();
  const [starting, setStarting] = useState(false);
  if (!info || !info.outdated || info.stage !== 'idle') return null;
  return info.can_install ? (
    <button
      class="btn btn-primary"
      disabled={starting}
      onClick={() => {
        setStarting(true);
        void install().finally(() => setStarting(false));
      }}
    >
      {t('update_install')}
    </button>
  ) : (
    <span class="update-why" data-why={info.why}>
      {whyText(info.why)}
    </span>
  );
}

// `offerShown`: the "new version" notice already shows the offer with its actions.
export function UpdateBanner({ offerShown = false }: { offerShown?: boolean }) {
  const info = useUpdate();
  const waiting = useRef(false);
  useEffect(() => {
    void refreshUpdate();
    const id = setInterval(() => void refreshUpdate(), CHECK_MS);
    return () => clearInterval(id);
  }, []);
  useEffect(() => {
    if (!running(info) || info?.stage === 'restart') return;
    const id = setTimeout(() => void refreshUpdate(), RUNNING_MS);
    return () => clearTimeout(id);
  }, [info]);
  useEffect(() => {
    if (info?.stage === 'restart' && !waiting.current) {
      waiting.current = true;
      void waitForRestart();
    }
  }, [info?.stage]);

  if (!info) return null;
  if (info.stage === 'idle' && (!info.outdated || offerShown)) return null;
  const latest = info.latest ?? '';
  return (
    <div class={'notice update-banner' + (info.stage === 'error' ? ' notice-error' : '')} role="status" data-update-stage={info.stage}>
      {info.stage === 'idle' && (
        <>
          <span>{t('update_available', { v: latest })}</span> <UpdateActions />
        </>
      )}
      {info.stage === 'download' && (
        <div class="update-progress">
          <span>{t('update_downloading', { detail: info.detail })}</span>
          <progress max={100} value={info.percent} aria-label={t('update_downloading', { detail: '' })} />
        </div>
      )}
      {info.stage === 'verify' && <span>{t('update_verifying')}</span>}
      {info.stage === 'restart' && <span class="update-restart">{t('update_restarting', { v: info.detail || latest })}</span>}
      {info.stage === 'error' && (
        <>
          <span class="update-error">{t('update_failed', { error: info.error })}</span>{' '}
          {info.can_install && (
            <button class="btn" onClick={() => void install()}>
              {t('update_retry')}
            </button>
          )}
        </>
      )}
    </div>
  );
}
