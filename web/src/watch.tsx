// "While you were away": the watch's cards above the chat, in the server's order, with the actions
// of each kind. A card leaves the screen only after the server answered ok.
import { useEffect, useState } from 'preact/hooks';
import { watchMute, watchResolve, watchRules, watchSend, watchSnooze, watchUnmute, type ApiError, type WatchCard, type WatchRule } from './api';
import { t, type Key } from './i18n';
import { refreshState, send, toast, useStore } from './store';

export const MUTE_SCOPES = ['this', 'chat', 'who', 'kind'] as const;

// Cards still to show: the server's list without the ones acted on here.
export function visibleCards(pending: WatchCard[] | undefined, gone: ReadonlySet<string>): WatchCard[] {
  return (pending ?? []).filter((c) => c && c.id && !gone.has(c.id));
}

// The send button exists only where the server resolved the target chat.
export function canSend(card: WatchCard): boolean {
  return card.kind === 'needs_reply' && !!card.target?.chat_id;
}

// The main action of a kind: its label and the resolve action it sends.
export function mainAction(card: WatchCard): { label: Key; action: string } {
  if (card.kind === 'new_task') return { label: 'watch_accept_task', action: 'accept' };
  if (card.kind === 'close_task') return { label: 'watch_accept_close', action: 'accept' };
  if (card.kind === 'needs_reply') return { label: 'watch_replied', action: 'accept' };
  return { label: 'watch_accept_ok', action: 'accept' };
}

// The chat turn that hands the card to the assistant.
export function handText(card: WatchCard): string {
  const lines = [t('watch_hand'), `${kindLabel(card.kind)}: ${card.text || card.reason || ''}`.trim()];
  const where = [card.source?.chat, card.source?.who].filter(Boolean).join(' · ');
  if (where) lines.push(where);
  if (card.quote) lines.push(`«${card.quote}»`);
  if (card.draft) lines.push(`${t('watch_draft')}: ${card.draft}`);
  return lines.join('\n');
}

function kindLabel(kind: string): string {
  const k = ('watch_kind_' + kind) as Key;
  return ['needs_reply', 'new_task', 'close_task', 'heads_up'].includes(kind) ? t(k) : kind;
}

export function WatchCards() {
  const s = useStore();
  const [gone, setGone] = useState<Set<string>>(new Set());
  const cards = visibleCards(s.state?.watch?.pending, gone);
  if (!cards.length) return null;
  const drop = (id: string) => {
    setGone((g) => new Set(g).add(id));
    void refreshState();
  };
  return (
    <section class="watch" aria-label={t('watch_title')}>
      <h2 class="watch-title">
        {t('watch_title')} <span class="watch-count">{cards.length}</span>
      </h2>
      <div class="watch-list">
        {cards.map((c) => (
          <Card key={c.id} card={c} onGone={drop} />
        ))}
      </div>
    </section>
  );
}

function Card({ card, onGone }: { card: WatchCard; onGone: (id: string) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [declining, setDeclining] = useState(false);
  const [reason, setReason] = useState('');
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(card.draft ?? '');
  const [muteOpen, setMuteOpen] = useState(false);

  // `keep`: the card stays (snooze) and only the list is read again.
  const run = async (fn: () => Promise<unknown>, after?: () => void, keep = false) => {
    setBusy(true);
    setError('');
    try {
      await fn();
      if (keep) void refreshState();
      else onGone(card.id);
      after?.();
    } catch (e) {
      setError((e as ApiError).text ?? String(e));
    } finally {
      setBusy(false);
    }
  };
  const main = mainAction(card);
  const prio = card.priority ?? 'low';
  const where = [card.source?.chat, card.source?.who].filter(Boolean).join(' · ');

  return (
    <article class={`watch-card kind-${card.kind}${card.snoozed ? ' snoozed' : ''}`} data-id={card.id} data-kind={card.kind} aria-busy={busy}>
      <header class="watch-card-head">
        <span class={`prio prio-${prio}`} title={t(('watch_prio_' + (['high', 'mid', 'low'].includes(prio) ? prio : 'low')) as Key)} aria-label={t(('watch_prio_' + (['high', 'mid', 'low'].includes(prio) ? prio : 'low')) as Key)} />
        <span class="watch-kind">{kindLabel(card.kind)}</span>
        {where && <span class="watch-where muted small">{where}</span>}
        {card.snoozed && <span class="pill">{t('watch_snoozed')}</span>}
      </header>
      <p class="watch-text">{card.text || card.reason}</p>
      {card.due && <div class="muted small">{t('watch_due', { date: card.due })}</div>}
      {card.quote && <blockquote class="watch-quote">{card.quote}</blockquote>}
      {card.kind === 'needs_reply' && card.draft && !editing && (
        <div class="watch-draft">
          <span class="muted small">{t('watch_draft')}</span>
          <div>{card.draft}</div>
        </div>
      )}
      {card.kind === 'needs_reply' && !canSend(card) && <div class="muted small watch-manual">{t('watch_manual')}</div>}
      {editing && (
        <div class="watch-edit">
          <textarea class="input" rows={3} value={draft} aria-label={t('watch_draft')} onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)} />
          <div class="watch-actions">
            <button
              class="btn btn-primary"
              disabled={busy || !draft.trim()}
              onClick={() =>
                void run(
                  () => watchSend(card.id, draft),
                  () => toast(t('watch_sent', { chat: card.target?.chat ?? '' })),
                )
              }
            >
              {t('watch_send')}
            </button>
            <button class="btn" disabled={busy} onClick={() => setEditing(false)}>
              {t('watch_cancel')}
            </button>
          </div>
        </div>
      )}
      {declining && (
        <div class="watch-edit">
          <input class="input" placeholder={t('watch_decline_reason')} aria-label={t('watch_decline_reason')} value={reason} onInput={(e) => setReason((e.target as HTMLInputElement).value)} />
          <div class="watch-actions">
            <button class="btn btn-danger" disabled={busy} onClick={() => void run(() => watchResolve(card.id, 'decline', reason.trim()))}>
              {t('watch_decline_confirm')}
            </button>
            <button class="btn" disabled={busy} onClick={() => setDeclining(false)}>
              {t('watch_cancel')}
            </button>
          </div>
        </div>
      )}
      {!editing && !declining && (
        <div class="watch-actions">
          {canSend(card) && (
            <button class="btn btn-primary" disabled={busy} onClick={() => setEditing(true)}>
              {t('watch_edit')}
            </button>
          )}
          <button class={canSend(card) ? 'btn' : 'btn btn-primary'} disabled={busy} onClick={() => void run(() => watchResolve(card.id, main.action))}>
            {t(main.label)}
          </button>
          {card.kind === 'new_task' && (
            <button class="btn" disabled={busy} onClick={() => setDeclining(true)}>
              {t('watch_decline')}
            </button>
          )}
          <button class="btn" disabled={busy} onClick={() => void run(() => watchResolve(card.id, 'assistant'), () => void send(handText(card)))}>
            {t('watch_to_assistant')}
          </button>
          <button class="btn btn-quiet" disabled={busy} onClick={() => void run(() => watchResolve(card.id, 'dismiss'))}>
            {t('watch_dismiss')}
          </button>
          {!card.snoozed && (
            <button class="btn btn-quiet" disabled={busy} onClick={() => void run(() => watchSnooze(card.id), undefined, true)}>
              {t('watch_snooze')}
            </button>
          )}
          <span class="watch-mute">
            <button class="btn btn-quiet" disabled={busy} aria-expanded={muteOpen} onClick={() => setMuteOpen(!muteOpen)}>
              {t('watch_mute')}
            </button>
            {muteOpen && (
              <span class="watch-mute-menu" role="menu">
                {MUTE_SCOPES.map((sc) => (
                  <button key={sc} role="menuitem" class="btn btn-quiet" disabled={busy} onClick={() => void run(() => watchMute(card.id, sc))}>
                    {t(('watch_mute_' + sc) as Key)}
                  </button>
                ))}
              </span>
            )}
          </span>
        </div>
      )}
      {error && (
        <div class="notice notice-error" role="alert">
          {error}
        </div>
      )}
    </article>
  );
}

// Settings: the interval and the mute rules with unmute.
export function WatchSettings({ every, onEvery }: { every: number; onEvery: (n: number) => void }) {
  const [rules, setRules] = useState<WatchRule[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    watchRules()
      .then((r) => setRules(r.rules))
      .catch((e) => setError((e as ApiError).text ?? 'error'));
  }, []);
  const ruleText = (r: WatchRule) => {
    const scope = t(('watch_mute_' + (MUTE_SCOPES.includes(r.scope as never) ? r.scope : 'this')) as Key);
    const what = r.scope === 'chat' ? r.chat : r.scope === 'who' ? r.who : r.scope === 'kind' ? `${kindLabel(r.kind)} · ${r.chat || r.who || '*'}` : r.text;
    return `${scope}: ${what}`;
  };
  return (
    <div class="watch-settings">
      <div class="field toggle-row">
        <label class="field-label" for="watch-every">
          {t('watch_every')}
        </label>
        <select id="watch-every" class="input" value={String(every)} onChange={(e) => onEvery(Number((e.target as HTMLSelectElement).value))}>
          {[15, 20, 25, 30].map((n) => (
            <option key={n} value={String(n)}>
              {t('watch_minutes', { n })}
            </option>
          ))}
        </select>
      </div>
      <div class="field">
        <div class="field-label">{t('watch_rules')}</div>
        {error && <div class="notice notice-error">{error}</div>}
        {rules && !rules.length && <p class="field-hint">{t('watch_rules_none')}</p>}
        <ul class="watch-rules">
          {(rules ?? []).map((r) => (
            <li key={r.id} data-id={r.id}>
              <span>{ruleText(r)}</span>
              <button
                class="btn btn-quiet"
                onClick={async () => {
                  try {
                    setRules((await watchUnmute(r.id)).rules);
                  } catch (e) {
                    setError((e as ApiError).text ?? 'error');
                  }
                }}
              >
                {t('watch_unmute')}
              </button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
