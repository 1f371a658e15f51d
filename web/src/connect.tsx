// Connecting sources: the Microsoft account (device-code sign-in), Telegram sign-in (phone → code
// → two-step password), the confirmation before a source is switched off, the WhatsApp folder and
// its report, the speech model, and the notices of the page (what's new, updates).
//
// Phone numbers, codes and passwords live only in the input being typed: each is cleared from
// the page's state as soon as its step is sent, and no error shown repeats them.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import {
  ApiError,
  msLogin,
  msLogout,
  msStatus,
  post,
  tgCode,
  tgLogout,
  tgPassword,
  tgSendCode,
  waFolder,
  waReport,
  whatsNew,
  whisperDownload,
  whisperStatus,
  type DeviceFlow,
  type WhatsNew,
  type WhisperStatus,
} from './api';
import { t } from './i18n';
import { fmtBytes, telegramError, updateNeeded, waFolderError } from './connect_logic';
import { UpdateActions } from './update';

export { updateNeeded } from './connect_logic';
import { IconCopy } from './icons';
import { useModelDownload } from './model_download';
import { getStore, refreshSetup, refreshState, toast, useStore } from './store';

const MS_POLL_MS = 2000;
const WHISPER_POLL_MS = 1000;

// ---- a small dialog frame ----

export function Dialog({ title, onClose, children, wide, name }: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean; name: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('input, button.btn-primary')?.focus();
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
      <div class={'dialog' + (wide ? ' dialog-wide' : '')} role="dialog" aria-modal="true" aria-label={title} data-dialog={name} ref={ref}>
        <h2 class="dialog-title">{title}</h2>
        {children}
      </div>
    </div>
  );
}

// ---- Microsoft ----

export function MicrosoftAccount() {
  const s = useStore();
  const [flow, setFlow] = useState<DeviceFlow | null>(null);
  const [busy, setBusy] = useState(false);
  const account = s.setup?.signed_in ? s.setup.account || '' : '';
  const start = async () => {
    setBusy(true);
    try {
      setFlow(await msLogin());
    } catch (e) {
      toast(t('ms_failed', { detail: (e as ApiError).text }));
    } finally {
      setBusy(false);
    }
  };
  const signOut = async () => {
    setBusy(true);
    try {
      await msLogout();
      await Promise.all([refreshSetup(), refreshState()]);
    } catch (e) {
      toast(t('save_failed', { detail: (e as ApiError).text }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="ms-account" data-ms-account>
      <div class="conn-main">
        <div class="conn-name">{t('ms_account')}</div>
        <div class="conn-detail muted" data-ms-state>
          {account ? t('ms_signed_in', { who: account }) : t('ms_signed_out')} · {t('ms_account_sub')}
        </div>
      </div>
      {account ? (
        <button class="btn btn-quiet" onClick={() => void signOut()} disabled={busy}>
          {t('sign_out')}
        </button>
      ) : (
        <button class="btn btn-primary" onClick={() => void start()} disabled={busy}>
          {t('ms_sign_in')}
        </button>
      )}
      {flow && <DeviceCodeDialog flow={flow} onClose={() => setFlow(null)} />}
    </div>
  );
}

function DeviceCodeDialog({ flow, onClose }: { flow: DeviceFlow; onClose: () => void }) {
  const [state, setState] = useState<'pending' | 'done' | 'error'>('pending');
  const [detail, setDetail] = useState('');
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout>;
    const poll = async () => {
      try {
        const st = await msStatus();
        if (!live) return;
        if (st.state === 'done') {
          setState('done');
          await Promise.all([refreshSetup(), refreshState()]);
          const who = getStore().setup?.account || st.name || '';
          setDetail(who);
          toast(t('ms_done', { who }));
          return;
        }
        if (st.state === 'error' || st.state === 'idle') {
          setState('error');
          setDetail(st.detail || t('cancel'));
          return;
        }
      } catch (e) {
        if (!live) return;
        setState('error');
        setDetail((e as ApiError).text);
        return;
      }
      timer = setTimeout(poll, MS_POLL_MS);
    };
    timer = setTimeout(poll, MS_POLL_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [flow.user_code]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(flow.user_code);
      toast(t('copied'));
    } catch {
      /* no clipboard: the code stays on screen */
    }
  };
  return (
    <Dialog title={t('ms_code_title')} onClose={onClose} name="ms-code">
      {state === 'pending' && (
        <>
          <p>{t('ms_code_step')}</p>
          <p class="device-uri">
            <a href={flow.verification_uri} target="_blank" rel="noopener noreferrer">
              {flow.verification_uri}
            </a>
          </p>
          <div class="device-code-row">
            <code class="device-code" data-device-code>
              {flow.user_code}
            </code>
            <button class="btn btn-quiet" onClick={() => void copy()} aria-label={t('copy')}>
              <IconCopy size={16} /> {t('copy')}
            </button>
          </div>
          <p class="muted small" aria-live="polite">
            {t('ms_waiting')}
          </p>
        </>
      )}
      {state === 'done' && (
        <p class="notice" role="status">
          {t('ms_done', { who: detail })}
        </p>
      )}
      {state === 'error' && (
        <p class="notice notice-error" role="alert">
          {t('ms_failed', { detail })}
        </p>
      )}
      <div class="dialog-actions">
        <button class={'btn ' + (state === 'pending' ? 'btn-quiet' : 'btn-primary')} onClick={onClose}>
          {state === 'pending' ? t('cancel') : t('close')}
        </button>
      </div>
    </Dialog>
  );
}

// The end of a dialog's form: its error, if any (marked with `errorAttr` for the browser tests),
// then Cancel and the submit button.
function FormEnd(props: { error: string | null; errorAttr: string; onClose: () => void; disabled: boolean; children: ComponentChildren }) {
  return (
    <>
      {props.error && (
        <p class="notice notice-error small" role="alert" {...{ [props.errorAttr]: true }}>
          {props.error}
        </p>
      )}
      <div class="dialog-actions">
        <button type="button" class="btn btn-quiet" onClick={props.onClose}>
          {t('cancel')}
        </button>
        <button type="submit" class="btn btn-primary" disabled={props.disabled}>
          {props.children}
        </button>
      </div>
    </>
  );
}

// ---- Telegram ----

export function TelegramSignIn({ onClose }: { onClose: () => void }) {
  const [step, setStep] = useState<'phone' | 'code' | 'password' | 'done'>('phone');
  const [value, setValue] = useState('');
  const [hint, setHint] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const s = useStore();
  const tg = s.state?.connectors?.find((c) => c.name === 'telegram');
  const who = tg?.detail ?? '';
  // After the last step the server checks the new session in the background: the account is
  // shown once that check has passed (until then the row still holds the old status).
  const signedIn = step === 'done' && !!tg?.ok;
  useEffect(() => {
    if (step !== 'done' || signedIn) return;
    let tries = 0;
    const timer = setInterval(() => {
      if (++tries > 40) clearInterval(timer);
      else void refreshState();
    }, 500);
    return () => clearInterval(timer);
  }, [step, signedIn]);
  const submit = async (e: Event) => {
    e.preventDefault();
    const typed = value.trim();
    if (!typed && step !== 'password') return;
    setBusy(true);
    setError(null);
    setValue(''); // the number, code or password leaves the page's state with its request
    try {
      if (step === 'phone') {
        await tgSendCode(typed);
        setStep('code');
      } else {
        const r = step === 'code' ? await tgCode(typed) : await tgPassword(value);
        if (r.ok) {
          setStep('done');
          await refreshState();
        } else if (r.need_password) {
          setHint(r.hint ?? '');
          setStep('password');
        }
      }
    } catch (err) {
      setError(telegramError((err as ApiError).text));
    } finally {
      setBusy(false);
    }
  };
  const label = step === 'phone' ? t('tg_phone') : step === 'code' ? t('tg_code') : t('tg_password');
  return (
    <Dialog title={t('tg_title')} onClose={onClose} name="telegram">
      {step === 'done' ? (
        <>
          {signedIn ? (
            <p class="notice" role="status" data-tg-done>
              {t('tg_done', { who })}
            </p>
          ) : (
            <p class="notice" role="status" data-tg-checking>
              {t('tg_done', { who: '…' })}
            </p>
          )}
          <div class="dialog-actions">
            <button class="btn btn-primary" onClick={onClose}>
              {t('close')}
            </button>
          </div>
        </>
      ) : (
        <form onSubmit={(e) => void submit(e)} data-tg-step={step}>
          <label class="field">
            <span class="field-label">{label}</span>
            <input
              class="input"
              name={step}
              type={step === 'password' ? 'password' : step === 'phone' ? 'tel' : 'text'}
              inputMode={step === 'code' ? 'numeric' : undefined}
              autoComplete={step === 'phone' ? 'tel' : step === 'code' ? 'one-time-code' : 'current-password'}
              value={value}
              onInput={(e) => setValue((e.target as HTMLInputElement).value)}
              disabled={busy}
            />
          </label>
          <p class="muted small">
            {step === 'phone' && t('tg_phone_hint')}
            {step === 'code' && t('tg_code_hint')}
            {step === 'password' && hint && t('tg_password_hint', { hint })}
          </p>
          <FormEnd error={error} errorAttr="data-tg-error" onClose={onClose} disabled={busy}>
            {step === 'phone' ? t('tg_send_code') : t('tg_confirm')}
          </FormEnd>
        </form>
      )}
    </Dialog>
  );
}

export async function telegramSignOut(): Promise<void> {
  try {
    await tgLogout();
    await refreshState();
  } catch (e) {
    toast(telegramError((e as ApiError).text));
  }
}

// ---- switching off ----

export function SwitchOffDialog({ source, onConfirm, onClose }: { source: string; onConfirm: () => void; onClose: () => void }) {
  return (
    <Dialog title={t('off_title', { source })} onClose={onClose} name="switch-off">
      <p>{t('off_text', { source })}</p>
      <div class="dialog-actions">
        <button class="btn btn-quiet" onClick={onClose}>
          {t('cancel')}
        </button>
        <button class="btn btn-danger btn-primary" onClick={onConfirm} data-confirm-off>
          {t('off_confirm')}
        </button>
      </div>
    </Dialog>
  );
}

// ---- WhatsApp ----

export function WhatsAppFolder({ onClose }: { onClose: () => void }) {
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await waFolder(value.trim());
      toast(t('wa_folder_saved'));
      await refreshState();
      onClose();
    } catch (err) {
      setError(waFolderError((err as ApiError).text));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={t('wa_folder')} onClose={onClose} name="wa-folder">
      <form onSubmit={(e) => void save(e)}>
        <label class="field">
          <span class="field-label">{t('wa_folder_hint')}</span>
          <input class="input" name="container" value={value} placeholder="/home/…/WhatsApp" onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
        </label>
        <FormEnd error={error} errorAttr="data-wa-error" onClose={onClose} disabled={busy || !value.trim()}>
          {t('save')}
        </FormEnd>
      </form>
    </Dialog>
  );
}

export function WhatsAppReport({ onClose }: { onClose: () => void }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    waReport()
      .then((r) => setText(r.report))
      .catch((e) => setText((e as ApiError).text));
  }, []);
  const copy = async () => {
    try {
      if (text) await navigator.clipboard.writeText(text);
      toast(t('copied'));
    } catch {
      /* no clipboard */
    }
  };
  return (
    <Dialog title={t('report_title', { source: 'WhatsApp' })} onClose={onClose} wide name="wa-report">
      {text === null ? <p class="muted">{t('loading')}</p> : <pre class="quote-text report-text" data-wa-report>{text}</pre>}
      <div class="dialog-actions">
        <button class="btn btn-quiet" onClick={() => void copy()} disabled={!text}>
          <IconCopy size={16} /> {t('copy')}
        </button>
        <button class="btn btn-primary" onClick={onClose}>
          {t('close')}
        </button>
      </div>
    </Dialog>
  );
}

// ---- the speech model ----

export function SpeechModel() {
  const { st, error, download, pct } = useModelDownload<WhisperStatus>(
    whisperStatus,
    whisperDownload,
    (text) => (text === 'no_whisper' ? t('speech_no_programs') : t('speech_error', { detail: text })),
    WHISPER_POLL_MS,
  );
  return (
    <section class="speech" aria-labelledby="speech-title" data-speech>
      <h2 class="section-title" id="speech-title">
        {t('speech_title')}
      </h2>
      <p class="small muted">{t('speech_sub')}</p>
      {!st && !error && <p class="muted small">{t('loading')}</p>}
      {st && !st.binaries && <p class="notice small">{t('speech_no_programs')}</p>}
      {st && st.binaries && st.model && (
        <p class="small" data-speech-state="ready">
          {t('speech_ready')}
        </p>
      )}
      {st && st.binaries && !st.model && (
        <div data-speech-state={st.active ? 'active' : 'missing'}>
          {st.active ? (
            <>
              <div class="dl-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
                <div class="dl-fill" style={{ width: `${pct}%` }} />
              </div>
              <p class="small muted" data-speech-progress>
                {t('speech_progress', { done: fmtBytes(st.done), total: fmtBytes(st.total), pct })}
              </p>
            </>
          ) : (
            <>
              <p class="small">{t('speech_missing')}</p>
              {!!st.partial && <p class="small muted">{t('speech_partial', { done: fmtBytes(st.partial) })}</p>}
              {st.error && (
                <p class="notice notice-error small" data-speech-error>
                  {t('speech_error', { detail: st.error })}
                </p>
              )}
              <button class="btn btn-primary" onClick={() => void download()}>
                {st.partial ? t('speech_resume') : t('speech_download')}
              </button>
            </>
          )}
        </div>
      )}
      {error && (
        <p class="notice notice-error small" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

// ---- notices: what's new, updates ----

// Asked once per page load, also before the first-run screens are done (the server marks the
// notes of a fresh install as seen), shown only once the user is past them.
export function WhatsNewDialog({ show }: { show: boolean }) {
  const [notes, setNotes] = useState<WhatsNew | null>(null);
  useEffect(() => {
    whatsNew()
      .then((w) => {
        if (w.unseen) setNotes(w);
      })
      .catch(() => undefined);
  }, []);
  if (!notes || !show) return null;
  const release = notes.releases.find((r) => r.version === notes.version);
  const close = () => {
    setNotes(null);
    void post('/api/settings', { whatsnew_seen: notes.version }).catch(() => undefined);
  };
  return (
    <Dialog title={t('whatsnew_title', { v: notes.version })} onClose={close} name="whatsnew">
      <ul class="whatsnew-list">{release?.items.map((it, i) => <li key={i}>{it}</li>)}</ul>
      <div class="dialog-actions">
        <button class="btn btn-primary" onClick={close}>
          {t('got_it')}
        </button>
      </div>
    </Dialog>
  );
}

export function UpdateNotice() {
  const s = useStore();
  const setup = s.setup;
  if (!setup) return null;
  if (updateNeeded(setup))
    return (
      <div class="notice notice-error update-required" role="alert" data-update="required">
        {t('update_required', { v: setup.version ?? '', min: setup.required ?? '' })}
        {setup.update?.url && (
          <>
            {' '}
            <a href={setup.update.url} target="_blank" rel="noopener noreferrer">
              {t('update_download')}
            </a>
          </>
        )}
      </div>
    );
  if (setup.update?.version)
    return (
      <div class="notice update-available" role="status" data-update="available">
        {t('update_available', { v: setup.update.version })}{' '}
        {setup.update.url && (
          <a href={setup.update.url} target="_blank" rel="noopener noreferrer">
            {t('update_download')}
          </a>
        )}{' '}
        <UpdateActions />
      </div>
    );
  return null;
}
