// The user's own business connections (helpdesk, CRM, tracker, analytics engine): one card per
// connection with its fields, Save (checked at once by the server), the result, and Forget.
// A stored key never reaches the page: the listing says only whether it is set.
import { useState } from 'preact/hooks';
import { ApiError, type IntegrationItem, integrationForget, integrationSave } from './api';
import { t } from './i18n';
import { refreshState, useStore } from './store';
import type { Key } from './dict';

const TITLES: Record<string, string> = { zendesk: 'Zendesk', pipedrive: 'Pipedrive', jira: 'Jira' };

export function integrationTitle(name: string): string {
  return TITLES[name] ?? (name === 'engine' ? t('int_engine') : name);
}

function fieldLabel(name: string): string {
  const k = `int_field_${name}`;
  return ['int_field_subdomain', 'int_field_email', 'int_field_token', 'int_field_domain', 'int_field_base_url', 'int_field_url'].includes(k)
    ? t(k as Key)
    : name;
}

// The status line of a card: what the server's check said, in the user's words.
export function integrationLine(name: string, ok: boolean | null | undefined, detail: string): string {
  if (ok === null || ok === undefined || detail === 'checking') return t('state_checking');
  if (detail === 'not_configured') return t('int_not_configured');
  if (detail === 'needs_token') return t('int_needs_token');
  if (!ok) return t('int_failed', { detail });
  if (name === 'zendesk') return t('int_ok_agent', { who: detail || '—' });
  if (name === 'engine') return t('int_ok_queries', { n: detail });
  return detail ? t('int_ok_who', { who: detail }) : t('state_ok');
}

function IntegrationCard({ item }: { item: IntegrationItem }) {
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean | null; detail: string } | null>(null);
  const [askForget, setAskForget] = useState(false);
  const valueOf = (f: string) => typed[f] ?? (typeof item.values[f] === 'string' ? (item.values[f] as string) : '');
  const st = result ?? (item.configured && item.status ? { ok: item.status.ok, detail: item.status.detail } : null);
  const after = () => {
    setTyped({});
    void refreshState();
    // The capability cards are rechecked in the background: look again shortly.
    setTimeout(() => void refreshState(), 1500);
  };
  const save = async () => {
    setBusy(true);
    setResult(null);
    const body: Record<string, string> = {};
    for (const f of item.fields) {
      const v = valueOf(f.name);
      if (!f.secret || v) body[f.name] = v; // an empty key field keeps the stored key
    }
    try {
      const r = await integrationSave(item.name, body);
      setResult({ ok: r.ok, detail: r.detail ?? '' });
    } catch (e) {
      setResult({ ok: false, detail: (e as ApiError).text });
    } finally {
      setBusy(false);
      after();
    }
  };
  const forget = async () => {
    setAskForget(false);
    setBusy(true);
    try {
      await integrationForget(item.name);
      setResult(null);
    } catch (e) {
      setResult({ ok: false, detail: (e as ApiError).text });
    } finally {
      setBusy(false);
      after();
    }
  };
  const state = !st ? 'none' : st.ok === true ? 'ok' : st.ok === false ? (st.detail === 'not_configured' ? 'none' : 'error') : 'checking';
  return (
    <li class="int-card" data-integration={item.name}>
      <div class="int-head">
        <span class="cap-name">{integrationTitle(item.name)}</span>
        <span class={`status status-${state}`} data-int-status={state}>
          <span class="dot" aria-hidden="true" />
          {st ? integrationLine(item.name, st.ok, st.detail) : t('int_not_configured')}
        </span>
      </div>
      <form
        class="int-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {item.fields.map((f) => {
          const isSet = f.secret && item.values[f.name] === true;
          return (
            <label key={f.name} class="int-field">
              <span class="small muted">
                {fieldLabel(f.name)}
                {!f.required && ` (${t('int_optional')})`}
              </span>
              <input
                class="input small"
                name={f.name}
                type={f.secret ? 'password' : f.name === 'email' ? 'email' : 'text'}
                autocomplete="off"
                placeholder={isSet ? t('int_secret_set') : ''}
                data-secret-set={isSet ? '1' : undefined}
                value={valueOf(f.name)}
                onInput={(e) => setTyped({ ...typed, [f.name]: (e.target as HTMLInputElement).value })}
              />
            </label>
          );
        })}
        <div class="int-actions">
          <button type="submit" class="btn btn-primary" disabled={busy} data-int-save>
            {busy ? t('int_checking') : t('int_save')}
          </button>
          {item.configured && !askForget && (
            <button type="button" class="btn btn-quiet" disabled={busy} onClick={() => setAskForget(true)} data-int-forget>
              {t('int_forget')}
            </button>
          )}
          {askForget && (
            <span class="int-confirm" role="alertdialog" data-int-confirm>
              <span class="small">{t('int_forget_q')}</span>
              <button type="button" class="btn btn-danger" onClick={() => void forget()} data-int-forget-yes>
                {t('int_forget')}
              </button>
              <button type="button" class="btn btn-quiet" onClick={() => setAskForget(false)}>
                {t('cancel')}
              </button>
            </span>
          )}
        </div>
      </form>
    </li>
  );
}

export function IntegrationsSection() {
  const s = useStore();
  const items = s.state?.integrations ?? [];
  if (!items.length) return null;
  return (
    <section class="integrations" aria-labelledby="int-title" data-integrations>
      <h2 class="section-title" id="int-title">
        {t('int_title')}
      </h2>
      <p class="small muted">{t('int_sub')}</p>
      <ul class="int-list">
        {items.map((it) => (
          <IntegrationCard key={it.name} item={it} />
        ))}
      </ul>
    </section>
  );
}
