// Connectors: state and switch of each source, the re-check, and the chat picker per source.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, get, post, q, type ChatRow, type ConnStatus } from './api';
import { fmtDay, fmtNumber, t } from './i18n';
import { ConnectorMark, IconMenu, IconRefresh } from './icons';
import { refreshState, toast, update, useStore } from './store';
import type { Key } from './dict';
import { IntegrationsSection } from './integrations';
import { PlaudCard } from './recordings';
import { WhatsAppIphone } from './wa_iphone';
import { MicrosoftAccount, SpeechModel, SwitchOffDialog, TelegramSignIn, WhatsAppFolder, WhatsAppReport, telegramSignOut } from './connect';

// Switching these off deletes their messages from the local archive: the page asks first.
const ARCHIVED = ['whatsapp', 'telegram', 'teams', 'mail'];

const PICKABLE = ['whatsapp', 'telegram', 'teams'];

export function connectorName(name: string): string {
  const fixed: Record<string, string> = { whatsapp: 'WhatsApp', telegram: 'Telegram', teams: 'Microsoft Teams' };
  if (fixed[name]) return fixed[name];
  // Away from a Mac the same row reads the user's .ics calendar files.
  if (name === 'maccal' && !/Mac/i.test(navigator.platform || navigator.userAgent)) return t('conn_maccal_files');
  if (name === 'mail' || name === 'calendar' || name === 'maccal') return t(`conn_${name}` as Key);
  return name;
}

// A source without a status is not open (not set up on this computer); null means the check
// is still running. A knowledge source that is not ok is shown as unavailable, not as a fault.
export function StatusDot({ c, cap = false }: { c: ConnStatus; cap?: boolean }) {
  const state =
    c.enabled === false ? 'off' : c.ok === true ? 'ok' : c.ok === false ? (cap ? 'unavailable' : 'error') : c.ok === null || cap ? 'checking' : 'none';
  const label = {
    off: t('state_off'),
    ok: t('state_ok'),
    error: t('state_error'),
    unavailable: t('state_unavailable'),
    checking: t('state_checking'),
    none: t('state_not_connected'),
  }[state];
  return (
    <span class={`status status-${state}`}>
      <span class="dot" aria-hidden="true" />
      {label}
    </span>
  );
}

export function ConnectorList({ compact = false }: { compact?: boolean }) {
  const s = useStore();
  const list = (s.state?.connectors ?? []).filter((c) => c.available !== false);
  const [pending, setPending] = useState<string | null>(null);
  const [dialog, setDialog] = useState<{ kind: 'off' | 'telegram' | 'wa-folder' | 'wa-report' | 'wa-iphone'; c: ConnStatus } | null>(null);
  const toggle = async (c: ConnStatus, confirmed = false) => {
    if (c.enabled !== false && ARCHIVED.includes(c.name) && !confirmed) {
      setDialog({ kind: 'off', c });
      return;
    }
    setDialog(null);
    setPending(c.name);
    try {
      await post(`/api/connectors/${encodeURIComponent(c.name)}`, { enabled: !c.enabled });
      await refreshState();
    } catch (e) {
      toast(t('save_failed', { detail: (e as ApiError).text }));
    } finally {
      setPending(null);
    }
  };
  if (!s.state) return <div class="muted pad">{s.stateFailed ? t('offline') : t('loading')}</div>;
  return (
    <>
    <ul class={'conn-list' + (compact ? ' compact' : '')}>
      {list.map((c) => (
        <li key={c.name} class="conn" data-connector={c.name}>
          <ConnectorMark name={c.name} />
          <div class="conn-main">
            <div class="conn-name">{connectorName(c.name)}</div>
            <div class="conn-detail">
              <StatusDot c={c} />
              {c.enabled !== false && c.detail && <span class="muted"> · {c.detail}</span>}
            </div>
          </div>
          {c.name === 'telegram' && c.enabled !== false && c.ok === false && (
            <button class="btn btn-quiet" data-signin="telegram" onClick={() => setDialog({ kind: 'telegram', c })}>
              {t('sign_in')}
            </button>
          )}
          {c.name === 'telegram' && c.enabled !== false && c.ok === true && !compact && (
            <button class="btn btn-quiet" data-signout="telegram" onClick={() => void telegramSignOut()}>
              {t('sign_out')}
            </button>
          )}
          {c.name === 'whatsapp' && c.enabled !== false && (c.ok === false || !compact) && (
            <button class="btn btn-quiet" data-wa-folder onClick={() => setDialog({ kind: 'wa-folder', c })}>
              {t('wa_folder')}
            </button>
          )}
          {c.name === 'whatsapp' && c.enabled !== false && (c.ok === false || !compact) && (
            <button class="btn btn-quiet" data-wa-iphone onClick={() => setDialog({ kind: 'wa-iphone', c })}>
              {t('wa_iphone')}
            </button>
          )}
          {c.name === 'whatsapp' && c.enabled !== false && !compact && (
            <button class="btn btn-quiet" data-wa-report onClick={() => setDialog({ kind: 'wa-report', c })}>
              {t('report')}
            </button>
          )}
          {PICKABLE.includes(c.name) && c.enabled !== false && (
            <button class="btn btn-quiet" data-pick={c.name} onClick={() => update({ picker: c.name })}>
              {t('choose_chats')}
            </button>
          )}
          <Switch on={c.enabled !== false} label={connectorName(c.name)} disabled={pending === c.name} onChange={() => void toggle(c)} />
        </li>
      ))}
    </ul>
      {dialog?.kind === 'off' && (
        <SwitchOffDialog source={connectorName(dialog.c.name)} onConfirm={() => void toggle(dialog.c, true)} onClose={() => setDialog(null)} />
      )}
      {dialog?.kind === 'telegram' && <TelegramSignIn onClose={() => setDialog(null)} />}
      {dialog?.kind === 'wa-folder' && <WhatsAppFolder onClose={() => setDialog(null)} />}
      {dialog?.kind === 'wa-report' && <WhatsAppReport onClose={() => setDialog(null)} />}
      {dialog?.kind === 'wa-iphone' && <WhatsAppIphone onClose={() => setDialog(null)} />}
    </>
  );
}

export function Switch({ on, label, disabled, onChange }: { on: boolean; label: string; disabled?: boolean; onChange: () => void }) {
  return (
    <button type="button" role="switch" aria-checked={on} aria-label={label} class={'switch' + (on ? ' on' : '')} disabled={disabled} onClick={onChange}>
      <span class="knob" />
    </button>
  );
}

export function ConnectorsView() {
  const s = useStore();
  const [checking, setChecking] = useState(false);
  const recheck = async () => {
    setChecking(true);
    try {
      await post('/api/connectors/all', { action: 'recheck' });
      await refreshState();
    } catch (e) {
      toast(t('save_failed', { detail: (e as ApiError).text }));
    } finally {
      setChecking(false);
    }
  };
  const caps = s.state?.capabilities ?? [];
  return (
    <section class="page" aria-labelledby="conn-title">
      <header class="topbar">
        <button class="icon-btn only-narrow" aria-label={t('menu')} onClick={() => update({ drawer: true })}>
          <IconMenu />
        </button>
        <h1 id="conn-title" class="topbar-title">
          {t('nav_connectors')}
        </h1>
        <button class="btn btn-quiet" onClick={() => void recheck()} disabled={checking}>
          <IconRefresh size={16} class={checking ? 'spin' : ''} /> {t('recheck')}
        </button>
      </header>
      <div class="page-body">
        <p class="lead muted">{t('connectors_sub')}</p>
        {typeof s.state?.chats_selected === 'number' && (
          <p class="small muted">{t('chats_selected_total', { n: fmtNumber(s.state.chats_selected) })}</p>
        )}
        <MicrosoftAccount />
        <ConnectorList />
        <IntegrationsSection />
        <PlaudCard />
        {caps.length > 0 && (
          <>
            <h2 class="section-title">{t('capabilities')}</h2>
            <ul class="cap-list">
              {caps.map((c) => (
                <li key={c.name} class="cap" data-cap={c.name}>
                  <span class="cap-name">{capName(c.name)}</span>
                  <StatusDot c={c} cap />
                  {c.detail && <span class="cap-detail muted">{c.detail}</span>}
                </li>
              ))}
            </ul>
          </>
        )}
        <SpeechModel />
      </div>
    </section>
  );
}

function capName(name: string): string {
  const k = `cap_${name}`;
  return ['cap_velto', 'cap_wiki', 'cap_support', 'cap_crm', 'cap_jira', 'cap_tasks', 'cap_context', 'cap_poc'].includes(k) ? t(k as Key) : name;
}

// ---- chat picker ----

export function ChatPicker() {
  const s = useStore();
  const source = s.picker;
  const ref = useRef<HTMLDivElement>(null);
  const [rows, setRows] = useState<ChatRow[] | null>(null);
  const [all, setAll] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sel, setSel] = useState<Set<string>>(new Set());
  const [personal, setPersonal] = useState<Set<string>>(new Set());
  const [needle, setNeedle] = useState('');
  const [saving, setSaving] = useState(false);

  const load = async (refresh = false) => {
    if (!source) return;
    setRows(null);
    setError(null);
    try {
      const r = await get<{ all: boolean; chats: ChatRow[] }>(`/api/chats?${q({ source, refresh: refresh ? '1' : undefined })}`);
      const chats = (r.chats ?? []).map((c) => ({ ...c, id: String(c.id) }));
      chats.sort((a, b) => (b.last || '').localeCompare(a.last || '') || a.name.localeCompare(b.name));
      setRows(chats);
      setAll(!!r.all);
      setSel(new Set(r.all ? [] : chats.filter((c) => c.enabled).map((c) => c.id)));
      setPersonal(new Set(chats.filter((c) => c.enabled && c.tier === 2).map((c) => c.id)));
    } catch (e) {
      setError((e as ApiError).text);
    }
  };
  useEffect(() => {
    void load();
  }, [source]);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('input[type=search]')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') update({ picker: null });
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const shown = useMemo(() => {
    const n = needle.trim().toLocaleLowerCase();
    return (rows ?? []).filter((r) => !n || r.name.toLocaleLowerCase().includes(n) || r.id.toLocaleLowerCase().includes(n));
  }, [rows, needle]);
  const allShownOn = shown.length > 0 && shown.every((r) => sel.has(r.id));

  const flip = (id: string) => {
    const n = new Set(sel);
    if (n.has(id)) {
      n.delete(id);
      const p = new Set(personal);
      p.delete(id);
      setPersonal(p);
    } else n.add(id);
    setSel(n);
  };
  const flipAll = () => {
    const n = new Set(sel);
    for (const r of shown) {
      if (allShownOn) n.delete(r.id);
      else n.add(r.id);
    }
    setSel(n);
  };
  const save = async () => {
    if (!source || !rows) return;
    setSaving(true);
    const ids = rows.filter((r) => sel.has(r.id)).map((r) => r.id);
    const names: Record<string, string> = {};
    for (const r of rows) if (sel.has(r.id)) names[r.id] = r.name;
    try {
      await post('/api/chats', { source, ids, names, personal: ids.filter((id) => personal.has(id)) });
      toast(t('saved'));
      update({ picker: null });
      void refreshState();
    } catch (e) {
      setError(t('save_failed', { detail: (e as ApiError).text }));
    } finally {
      setSaving(false);
    }
  };
  if (!source) return null;
  const kind = (k: string) => {
    const m: Record<string, Key> = { group: 'kind_group', direct: 'kind_direct', private: 'kind_direct', user: 'kind_direct', chat: 'kind_direct', oneOnOne: 'kind_direct', channel: 'kind_channel', supergroup: 'kind_group', meeting: 'kind_group' };
    return m[k] ? t(m[k]) : '';
  };

  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && update({ picker: null })}>
      <div class="dialog dialog-picker" role="dialog" aria-modal="true" aria-labelledby="picker-title" ref={ref} data-dialog="picker">
        <header class="picker-head">
          <ConnectorMark name={source} size={26} />
          <h2 id="picker-title" class="dialog-title">
            {t('picker_title', { source: connectorName(source) })}
          </h2>
          {source === 'teams' && (
            <button class="icon-btn" aria-label={t('refresh_list')} title={t('refresh_list')} onClick={() => void load(true)}>
              <IconRefresh size={16} />
            </button>
          )}
        </header>
        <div class="picker-tools">
          <input type="search" class="input" placeholder={t('picker_search')} aria-label={t('picker_search')} value={needle} onInput={(e) => setNeedle((e.target as HTMLInputElement).value)} />
          <label class="check">
            <input type="checkbox" checked={allShownOn} onChange={flipAll} disabled={!shown.length} />
            {t('select_all')}
          </label>
        </div>
        {all && <p class="notice small">{t('picker_all_note')}</p>}
        <div class="picker-list" role="group" aria-label={t('picker_title', { source: connectorName(source) })}>
          {error && <div class="notice notice-error small">{t('picker_error', { detail: error })}</div>}
          {!rows && !error && <div class="muted pad">{t('loading')}</div>}
          {rows && shown.length === 0 && <div class="muted pad">{t('picker_empty')}</div>}
          {rows && shown.length > 0 && (
            <table class="picker-table">
              <thead>
                <tr>
                  <th class="col-check" />
                  <th>{t('picker_name')}</th>
                  <th class="col-last">{t('last_activity')}</th>
                  <th class="col-personal" title={t('personal_hint')}>
                    {t('personal')}
                  </th>
                </tr>
              </thead>
              <tbody>
                {shown.map((r) => {
                  const on = sel.has(r.id);
                  return (
                    <tr key={r.id} class={on ? 'on' : ''} data-chat={r.id}>
                      <td class="col-check">
                        <input type="checkbox" checked={on} onChange={() => flip(r.id)} aria-label={r.name} id={`pick-${r.id}`} />
                      </td>
                      <td>
                        <label for={`pick-${r.id}`} class="chat-name">
                          {r.name || r.id}
                        </label>
                        {kind(r.kind) && <span class="kind">{kind(r.kind)}</span>}
                      </td>
                      <td class="col-last muted">{r.last ? fmtDay(r.last) : '—'}</td>
                      <td class="col-personal">
                        <input
                          type="checkbox"
                          checked={personal.has(r.id)}
                          disabled={!on}
                          aria-label={`${t('personal')}: ${r.name}`}
                          onChange={() => {
                            const p = new Set(personal);
                            if (p.has(r.id)) p.delete(r.id);
                            else p.add(r.id);
                            setPersonal(p);
                          }}
                        />
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </div>
        <footer class="dialog-actions spread">
          <span class="muted small" aria-live="polite">
            {rows ? t('selected_of', { n: fmtNumber(sel.size), total: fmtNumber(rows.length) }) : ''}
          </span>
          <span class="row-gap">
            <button class="btn btn-quiet" onClick={() => update({ picker: null })}>
              {t('cancel')}
            </button>
            <button class="btn btn-primary" onClick={() => void save()} disabled={saving || !rows}>
              {t('save')}
            </button>
          </span>
        </footer>
        <p class="small muted picker-foot">{t('personal_hint')}</p>
      </div>
    </div>
  );
}
