// First run: the user agreement, access to the model, then the sources.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, post } from './api';
import { LANG_NAMES, LANGS } from './dict';
import { lang, t } from './i18n';
import { IconCheck, IconLock } from './icons';
import { Markdown } from './render';
import { ConnectorList } from './connectors';
import { changeLanguage, refreshSetup, refreshState, update, useStore } from './store';

// The agreement comes as HTML from the server (the text wrapped in a <pre>); only its text is
// taken, and shown through our own Markdown renderer.
export function eulaText(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  return (doc.body.textContent ?? '').trim();
}

export function SetupView() {
  const s = useStore();
  const [step, setStep] = useState(s.setup?.eula ? 1 : 0);
  const steps = [t('step_eula'), t('step_access'), t('step_sources')];
  return (
    <main class="setup">
      <div class="setup-card">
        <header class="setup-head">
          <img src="/avatars/tavi.svg" alt="" width={44} height={44} />
          <div>
            <h1>{t('setup_welcome')}</h1>
            <p class="muted">{t('setup_lead')}</p>
          </div>
          <select class="input input-lang" aria-label={t('language')} value={lang()} onChange={(e) => void changeLanguage((e.target as HTMLSelectElement).value)}>
            {LANGS.map((l) => (
              <option key={l} value={l}>
                {LANG_NAMES[l]}
              </option>
            ))}
          </select>
        </header>
        <ol class="stepper" aria-label={steps.join(' · ')}>
          {steps.map((x, i) => (
            <li key={i} class={i === step ? 'current' : i < step ? 'done' : ''} aria-current={i === step ? 'step' : undefined}>
              <span class="step-num">{i < step ? <IconCheck size={14} /> : i + 1}</span>
              {x}
            </li>
          ))}
        </ol>
        {step === 0 && <EulaStep onNext={() => setStep(1)} />}
        {step === 1 && <AccessStep onBack={() => setStep(0)} onNext={() => setStep(2)} />}
        {step === 2 && <SourcesStep onBack={() => setStep(1)} />}
      </div>
    </main>
  );
}

function EulaStep({ onNext }: { onNext: () => void }) {
  const s = useStore();
  const [text, setText] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    fetch('/api/eula')
      .then((r) => (r.ok ? r.text() : Promise.reject(new Error(String(r.status)))))
      .then((h) => setText(eulaText(h)))
      .catch(() => setFailed(true));
  }, []);
  const accept = async () => {
    setBusy(true);
    try {
      if (!s.setup?.eula) await post('/api/setup', { eula: true });
      await refreshSetup();
      onNext();
    } catch (e) {
      setFailed(true);
      update({ toast: (e as ApiError).text });
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="step" aria-labelledby="eula-h">
      <h2 id="eula-h" class="step-title">
        {t('eula_intro')}
      </h2>
      <div class="eula" tabIndex={0} aria-label={t('step_eula')}>
        {text === null && !failed && <div class="muted">{t('loading')}</div>}
        {failed && <div class="notice notice-error">{t('eula_error')}</div>}
        {text && <Markdown text={text} />}
      </div>
      <div class="step-actions">
        <span />
        <button class="btn btn-primary" onClick={() => void accept()} disabled={busy || (!text && !failed)} data-action="accept-eula">
          {t('eula_accept')}
        </button>
      </div>
    </section>
  );
}

export function AccessCard() {
  const s = useStore();
  const setup = s.setup;
  const [token, setToken] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const check = async () => {
    setBusy(true);
    setResult(null);
    try {
      const r = await post<{ ok: boolean; name?: string; detail?: string }>('/api/setup', { token: token.trim() });
      setResult(r.ok ? { ok: true, text: t('access_ok', { name: r.name || '—' }) } : { ok: false, text: t('access_failed', { detail: r.detail ?? '' }) });
      setToken('');
      await refreshSetup();
    } catch (e) {
      setResult({ ok: false, text: t('access_failed', { detail: (e as ApiError).text }) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="access">
      {setup?.token && (
        <div class="notice notice-ok">
          <IconCheck size={16} /> {t('access_ready')}
          {setup.account ? <span class="muted"> · {setup.account}</span> : null}
        </div>
      )}
      <div class="access-grid">
        <div class="card access-option">
          <h3>{t('access_token_title')}</h3>
          <p class="muted small">{t('access_token_text')}</p>
          {setup && !setup.server ? (
            <p class="small notice">{t('access_no_server')}</p>
          ) : (
            <form
              class="field-row"
              onSubmit={(e) => {
                e.preventDefault();
                if (token.trim()) void check();
              }}
            >
              <input
                class="input"
                type="password"
                autoComplete="off"
                spellcheck={false}
                placeholder={t('access_token_ph')}
                aria-label={t('access_token_title')}
                value={token}
                onInput={(e) => setToken((e.target as HTMLInputElement).value)}
              />
              <button class="btn btn-primary" disabled={busy || !token.trim()}>
                {t('access_check')}
              </button>
            </form>
          )}
          {result && (
            <p class={'small notice ' + (result.ok ? 'notice-ok' : 'notice-error')} role="status">
              {result.text}
            </p>
          )}
        </div>
        <div class="card access-option">
          <h3>
            <IconLock size={16} /> {t('access_key_title')}
          </h3>
          <p class="muted small">
            {(() => {
              const [a, b] = t('access_key_text').split('{line}');
              return (
                <>
                  {a}
                  <code>OPENAI_API_KEY=sk-…</code>
                  {b}
                </>
              );
            })()}
          </p>
        </div>
      </div>
    </div>
  );
}

function AccessStep({ onBack, onNext }: { onBack: () => void; onNext: () => void }) {
  return (
    <section class="step" aria-labelledby="access-h">
      <h2 id="access-h" class="step-title">
        {t('access_intro')}
      </h2>
      <AccessCard />
      <div class="step-actions">
        <button class="btn btn-quiet" onClick={onBack}>
          {t('back')}
        </button>
        <button class="btn btn-primary" onClick={onNext} data-action="access-next">
          {t('continue')}
        </button>
      </div>
    </section>
  );
}

function SourcesStep({ onBack }: { onBack: () => void }) {
  useEffect(() => {
    void refreshState();
  }, []);
  const finish = async () => {
    try {
      await post('/api/settings', { onb_done: true });
    } catch {
      /* the flag only hides hints */
    }
    update({ setupDone: true });
    location.hash = '#/';
  };
  return (
    <section class="step" aria-labelledby="sources-h">
      <h2 id="sources-h" class="step-title">
        {t('sources_intro')}
      </h2>
      <ConnectorList compact />
      <div class="step-actions">
        <button class="btn btn-quiet" onClick={onBack}>
          {t('back')}
        </button>
        <button class="btn btn-primary" onClick={() => void finish()} data-action="finish-setup">
          {t('finish')}
        </button>
      </div>
    </section>
  );
}
