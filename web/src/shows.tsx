// Broadcasts: the digest episodes (morning, scheduled, before calendar breaks, on request) as
// tiles with their first line, cast and topics. "Dig into" on a topic opens a follow-up
// conversation that already knows the episode and asks about that topic through the ordinary
// chat. Also the schedule block of Settings.
import { useEffect, useState } from 'preact/hooks';
import { digShow, get, getShows, type ApiError, type Conversation, type ShowTile, type ShowTopic, type ShowsReply, type StateReply } from './api';
import { fmtWhen, t, type Key } from './i18n';
import { IconMenu } from './icons';
import { listen } from './listen';
import { Switch } from './connectors';
import { navigate, refreshConvs, send, toast, update } from './store';

// The topic as the dig names it: the chat, else the gist.
export function topicName(tp: ShowTopic): string {
  return (tp.chat || tp.gist).trim();
}

// The first question of a dig.
export function digQuestion(tp: ShowTopic): string {
  return t('show_dig_ask', { topic: topicName(tp) });
}

// "Morning 08:30 · shows 13:00, 17:30 and before calendar breaks".
export function scheduleLine(r: Pick<ShowsReply, 'morning_at' | 'times' | 'on_calendar'>): string {
  const line = t('show_schedule', { morning: r.morning_at || t('show_off'), times: r.times.length ? r.times.join(', ') : t('show_off') });
  return r.on_calendar ? `${line} ${t('show_on_calendar_line')}` : line;
}

async function dig(tile: ShowTile, tp: ShowTopic): Promise<void> {
  try {
    const r = await digShow(tile.id, topicName(tp));
    navigate('chat', r.id);
    void refreshConvs();
    await send(digQuestion(tp));
  } catch (e) {
    const err = e as ApiError;
    if (err.status === 409) {
      const d = err.detail as { busy?: StateReply['busy_info'] } | null;
      update({ busy: d?.busy ?? null });
      navigate('chat', null);
      return;
    }
    toast(err.text ?? 'error');
  }
}

async function play(tile: ShowTile): Promise<void> {
  try {
    const c = await get<Conversation>(`/api/conversations/${encodeURIComponent(tile.id)}`);
    const msg = [...c.messages].reverse().find((m) => m.role === 'assistant' && m.audio);
    navigate('chat', tile.id);
    if (msg) void listen(tile.id, msg);
  } catch (e) {
    toast((e as ApiError).text ?? 'error');
  }
}

function Tile({ tile }: { tile: ShowTile }) {
  return (
    <article class="card show-tile" data-kind={tile.kind} data-id={tile.id}>
      <header class="show-head">
        <span class="show-time">{fmtWhen(tile.ts)}</span>
        <span class={'show-kind kind-' + tile.kind}>{t(('show_kind_' + tile.kind) as Key)}</span>
        {tile.seconds != null && <span class="muted small">{t('show_minutes', { n: Math.max(1, Math.round(tile.seconds / 60)) })}</span>}
      </header>
      <h2 class="show-title">
        <a href={`#/c/${tile.id}`}>{tile.title || t('show_open')}</a>
      </h2>
      {tile.first && <p class="show-first">{tile.first}</p>}
      {tile.cast.length > 0 && <p class="muted small show-cast">{tile.cast.join(' · ')}</p>}
      {tile.topics.length > 0 && (
        <ul class="show-topics">
          {tile.topics.map((tp, i) => (
            <li key={i}>
              <span class="show-topic">
                {tp.chat && <strong>{tp.chat}</strong>}
                {tp.chat && tp.gist ? ' — ' : ''}
                {tp.gist}
              </span>
              <button class="btn btn-quiet small" onClick={() => void dig(tile, tp)}>
                {t('show_dig')}
              </button>
            </li>
          ))}
        </ul>
      )}
      {tile.audio_ref && (
        <div class="show-actions">
          <button class="btn btn-primary small" onClick={() => void play(tile)}>
            ▶ {t('show_play')}
          </button>
        </div>
      )}
    </article>
  );
}

export function ShowsView() {
  const [reply, setReply] = useState<ShowsReply | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    getShows()
      .then((r) => live && setReply(r))
      .catch((e) => live && setError((e as ApiError).text ?? 'error'));
    return () => {
      live = false;
    };
  }, []);
  return (
    <section class="page shows-view" aria-labelledby="shows-title">
      <header class="topbar">
        <button class="icon-btn only-narrow" aria-label={t('menu')} onClick={() => update({ drawer: true })}>
          <IconMenu />
        </button>
        <h1 id="shows-title" class="topbar-title">
          {t('nav_shows')}
        </h1>
      </header>
      <div class="page-body">
        <p class="muted">{t('shows_intro')}</p>
        {reply && (
          <p class="muted small show-schedule">
            {scheduleLine(reply)} · <a href="#/settings">{t('nav_settings')}</a>
          </p>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        {reply && reply.items.length === 0 && <p class="muted">{t('shows_empty')}</p>}
        {reply && (
          <div class="show-list">
            {reply.items.map((tile) => (
              <Tile key={tile.id + ':' + tile.ts} tile={tile} />
            ))}
          </div>
        )}
      </div>
    </section>
  );
}

// The schedule block of Settings: show times (typed as text, saved when the field is left) and
// the switches of the shows before breaks and the weekly money review.
export function ScheduleFields({ st, save }: { st: StateReply; save: (body: Record<string, unknown>) => Promise<boolean> }) {
  const saved = (st.show_times ?? []).join(', ');
  const [times, setTimes] = useState(saved);
  useEffect(() => setTimes(saved), [saved]);
  return (
    <>
      <div class="field">
        <label for="show-times" class="field-label">
          {t('show_times')}
        </label>
        <div class="field-row start">
          <input
            id="show-times"
            class="input"
            placeholder="13:00, 17:30"
            value={times}
            onInput={(e) => setTimes((e.target as HTMLInputElement).value)}
            onBlur={async () => {
              if (times.trim() !== saved && (await save({ show_times: times }))) toast(t('saved'));
            }}
          />
          <p class="field-hint">{t('show_times_hint')}</p>
        </div>
      </div>
      <Toggle label={t('show_on_calendar')} hint={t('show_on_calendar_hint')} on={st.show_on_calendar === true} onChange={(v) => void save({ show_on_calendar: v })} />
      <Toggle label={t('money_weekly_setting')} hint={t('money_weekly_hint')} on={st.money_weekly !== false} onChange={(v) => void save({ money_weekly: v })} />
    </>
  );
}

function Toggle({ label, hint, on, onChange }: { label: string; hint: string; on: boolean; onChange: (v: boolean) => void }) {
  return (
    <div class="field toggle-row">
      <div>
        <div class="field-label">{label}</div>
        <p class="field-hint">{hint}</p>
      </div>
      <Switch on={on} label={label} onChange={() => onChange(!on)} />
    </div>
  );
}
