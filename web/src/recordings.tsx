// The voice recorder's recordings: the Plaud card of the Connections screen (sign in through the
// browser, state of the mirror, sync now, sign out, diagnostics) and the Recordings screen (the
// catalogue newest first, a search over the contents with the matches highlighted, a transcript
// beside the list). Texts of recordings are always rendered as text, never as markup.
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  getRecording,
  getRecordings,
  plaudDiagnostics,
  plaudLogin,
  plaudLogout,
  plaudStatus,
  plaudSync,
  searchRecordings,
  type ApiError,
  type Recording,
  type RecordingFull,
  type RecordingHit,
} from './api';
import { fmtNumber, t } from './i18n';
import { IconClose, IconMenu, IconRefresh, IconSearch } from './icons';
import { fragmentParts, transcriptLines, whenText } from './recordings_logic';
import { refreshState, toast, update, useStore } from './store';

const LOGIN_POLL_MS = 1500;
const SEARCH_DELAY_MS = 250;

export function IconWave({ size = 18 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width={1.8} stroke-linecap="round" aria-hidden="true" focusable="false">
      <path d="M4 10v4M8 7v10M12 4v16M16 8v8M20 11v2" />
    </svg>
  );
}

// ---- the Connections card ----

export function PlaudCard() {
  const s = useStore();
  const p = s.state?.plaud;
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const poll = () => {
    timer.current = setTimeout(async () => {
      try {
        const st = await plaudStatus();
        if (st.state === 'pending') return poll();
        setWaiting(false);
        if (st.state === 'error') setError(st.detail);
        await refreshState();
      } catch (e) {
        setWaiting(false);
        setError((e as ApiError).text);
      }
    }, LOGIN_POLL_MS);
  };
  const signIn = async () => {
    setError('');
    setBusy(true);
    try {
      await plaudLogin();
      setWaiting(true);
      poll();
    } catch (e) {
      setError((e as ApiError).text);
    } finally {
      setBusy(false);
    }
  };
  const signOut = async () => {
    setBusy(true);
    try {
      await plaudLogout();
      await refreshState();
    } catch (e) {
      setError((e as ApiError).text);
    } finally {
      setBusy(false);
    }
  };
  const sync = async () => {
    try {
      const r = await plaudSync();
      if (r.already) toast(t('plaud_sync_already'));
      await refreshState();
    } catch (e) {
      setError((e as ApiError).text);
    }
  };
  const diagnostics = async () => {
    setReport('');
    try {
      setReport((await plaudDiagnostics()).report);
    } catch (e) {
      setReport((e as ApiError).text);
    }
  };

  const connected = !!p?.connected;
  let line = t('plaud_off');
  if (waiting) line = t('plaud_waiting');
  else if (connected) {
    const n = fmtNumber(p?.files ?? 0);
    line = p?.last_sync ? t('plaud_files', { n, at: p.last_sync }) : t('plaud_never', { n });
    if (p?.syncing) line += ' · ' + t('plaud_syncing');
  }
  return (
    <>
      <h2 class="section-title">{t('plaud_name')}</h2>
      <div class="ms-account" data-plaud>
        <IconWave size={26} />
        <div class="conn-main">
          <div class="conn-name">Plaud</div>
          <div class="conn-detail muted" data-plaud-state>
            {line}
          </div>
          {error && (
            <div class="error small" role="alert" data-plaud-error>
              {t('plaud_failed', { detail: error })}
            </div>
          )}
          <div class="muted small">{t('plaud_sub')}</div>
        </div>
        <div class="plaud-actions">
          {connected ? (
            <>
              <button class="btn btn-quiet" data-plaud-sync onClick={() => void sync()} disabled={!!p?.syncing}>
                <IconRefresh size={16} class={p?.syncing ? 'spin' : ''} /> {t('plaud_sync')}
              </button>
              <button class="btn btn-quiet" onClick={() => void signOut()} disabled={busy}>
                {t('sign_out')}
              </button>
            </>
          ) : (
            <button class="btn btn-primary" data-plaud-signin onClick={() => void signIn()} disabled={busy || waiting}>
              {t('plaud_signin')}
            </button>
          )}
          <button class="btn btn-quiet" data-plaud-diag onClick={() => void diagnostics()}>
            {t('plaud_diag')}
          </button>
        </div>
      </div>
      {report !== null && <ReportDialog report={report} onClose={() => setReport(null)} />}
    </>
  );
}

function ReportDialog({ report, onClose }: { report: string; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('button')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onClose();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="dialog dialog-wide" role="dialog" aria-modal="true" aria-label={t('plaud_diag_title')} data-dialog="plaud-diag" ref={ref}>
        <h2 class="dialog-title">{t('plaud_diag_title')}</h2>
        <p class="muted small">{t('plaud_diag_hint')}</p>
        {report ? <pre class="plaud-report">{report}</pre> : <div class="muted">{t('loading')}</div>}
        <div class="dialog-actions">
          <button class="btn btn-primary" onClick={onClose}>
            {t('close')}
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- the Recordings screen ----

export function RecordingsView() {
  const s = useStore();
  const [days, setDays] = useState(14);
  const [query, setQuery] = useState('');
  const [items, setItems] = useState<Recording[] | null>(null);
  const [total, setTotal] = useState(0);
  const [hits, setHits] = useState<RecordingHit[] | null>(null);
  const [open, setOpen] = useState<RecordingFull | null>(null);
  const [openError, setOpenError] = useState('');
  const [error, setError] = useState('');
  const seq = useRef(0);
  const lastSync = s.state?.plaud?.last_sync;

  useEffect(() => {
    getRecordings(days)
      .then((r) => {
        setItems(r.items);
        setTotal(r.total);
        setError('');
      })
      .catch((e) => setError((e as ApiError).text));
  }, [days, lastSync]);

  useEffect(() => {
    const n = ++seq.current;
    if (!query.trim()) {
      setHits(null);
      return;
    }
    const timer = setTimeout(() => {
      searchRecordings(query)
        .then((r) => n === seq.current && setHits(r.hits))
        .catch((e) => n === seq.current && setError((e as ApiError).text));
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const show = async (id: string) => {
    setOpenError('');
    try {
      setOpen(await getRecording(id));
    } catch {
      setOpen(null);
      setOpenError(t('rec_unavailable'));
    }
  };

  return (
    <section class="page recordings-view" aria-labelledby="rec-head">
      <header class="topbar">
        <button class="icon-btn only-narrow" aria-label={t('menu')} onClick={() => update({ drawer: true })}>
          <IconMenu />
        </button>
        <h1 id="rec-head" class="topbar-title">
          {t('nav_recordings')}
        </h1>
      </header>
      <div class="rec-layout">
        <div class="page-body rec-list-col">
          <p class="lead muted">{t('rec_sub')}</p>
          <div class="rec-bar">
            <label class="search rec-search">
              <IconSearch size={16} />
              <input
                type="search"
                value={query}
                placeholder={t('rec_search')}
                aria-label={t('rec_search')}
                onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
              />
            </label>
            <select class="input" aria-label={t('rec_window')} value={String(days)} onChange={(e) => setDays(Number((e.target as HTMLSelectElement).value))}>
              <option value="14">{t('rec_days_14')}</option>
              <option value="90">{t('rec_days_90')}</option>
              <option value="0">{t('rec_days_all')}</option>
            </select>
          </div>
          {error && (
            <p class="error" role="alert">
              {error}
            </p>
          )}
          {hits ? (
            <ul class="rec-list" data-rec-hits>
              {hits.length === 0 && <li class="muted">{t('no_results')}</li>}
              {hits.map((h) => (
                <li key={h.id} class="rec-item" data-rec={h.id}>
                  <button class="link-btn rec-name" onClick={() => void show(h.id)}>
                    {h.name}
                  </button>
                  <div class="muted small">{whenText(h.start_at)}</div>
                  <div class="rec-fragment">
                    {fragmentParts(h.fragment).map((part, i) => (part.hit ? <mark key={i}>{part.text}</mark> : <span key={i}>{part.text}</span>))}
                  </div>
                </li>
              ))}
            </ul>
          ) : (
            <>
              <p class="small muted" data-rec-total>
                {t('rec_total', { n: fmtNumber(total) })}
              </p>
              {items && items.length === 0 && <p class="muted">{t('rec_empty')}</p>}
              <ul class="rec-list" data-rec-list>
                {(items ?? []).map((r) => (
                  <li key={r.id} class={'rec-item' + (open?.id === r.id ? ' active' : '')} data-rec={r.id}>
                    <button class="link-btn rec-name" onClick={() => void show(r.id)}>
                      {r.name}
                    </button>
                    <div class="muted small">
                      {whenText(r.start_at)} · {t('rec_min', { n: r.duration_min })}
                    </div>
                    {r.note && <div class="rec-note">{r.note}</div>}
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
        {(open || openError) && (
          <aside class="panel rec-panel" aria-label={open?.name ?? t('rec_transcript')} data-rec-open={open?.id ?? ''}>
            <header class="panel-head">
              <div>
                {open && <div class="panel-kicker">{whenText(open.start_at)} · {t('rec_min', { n: open.duration_min })}</div>}
                <h2 class="panel-title">{open?.name ?? t('rec_transcript')}</h2>
              </div>
              <button
                class="icon-btn panel-close"
                aria-label={t('close')}
                onClick={() => {
                  setOpen(null);
                  setOpenError('');
                }}
              >
                <IconClose />
              </button>
            </header>
            <div class="panel-body">
              {openError && <p class="muted pad">{openError}</p>}
              {open?.note && (
                <div class="pad rec-summary">
                  <h3 class="small muted">{t('rec_summary')}</h3>
                  <p>{open.note}</p>
                </div>
              )}
              {open && <h3 class="small muted pad">{t('rec_transcript')}</h3>}
              {open &&
                transcriptLines(open.transcript).map((l, i) => (
                  <div key={i} class="line rec-line">
                    <div class="line-head">
                      <span class="line-sender">{l.speaker}</span>
                      <time class="line-time">{l.time}</time>
                    </div>
                    <div class="line-text">{l.text}</div>
                  </div>
                ))}
            </div>
          </aside>
        )}
      </div>
    </section>
  );
}
