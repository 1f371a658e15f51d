// The calendar screen: one agenda of local events (added here, in chats or by the assistant;
// editable) and the read-only rows of Exchange and the user's calendar files, grouped by day.
import { useEffect, useState } from 'preact/hooks';
import {
  addEvent,
  deleteEvent,
  getAgenda,
  getSystemCalendars,
  setEventStatus,
  setSystemCalendars,
  updateEvent,
  type AgendaItem,
  type ApiError,
  type SystemCalendar,
} from './api';
import { locale, t } from './i18n';
import { openSource } from './store';

const RANGES = [7, 30, 60, 365];

// "YYYY-MM-DD" of the local day `offset` days from `now`.
export function isoDay(offset = 0, now: Date = new Date()): string {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// The heading of a day: yesterday, today, tomorrow, else the date in the interface language.
export function dayLabel(date: string, now: Date = new Date()): string {
  if (date === isoDay(-1, now)) return t('yesterday');
  if (date === isoDay(0, now)) return t('today');
  if (date === isoDay(1, now)) return t('cal_tomorrow');
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y, m - 1, d).toLocaleDateString(locale(), { weekday: 'short', day: 'numeric', month: 'long' });
}

// Items grouped by date, in the order given.
export function groupByDay(items: AgendaItem[]): [string, AgendaItem[]][] {
  const out: [string, AgendaItem[]][] = [];
  for (const it of items) {
    const last = out[out.length - 1];
    if (last && last[0] === it.date) last[1].push(it);
    else out.push([it.date, [it]]);
  }
  return out;
}

const errText = (e: unknown) => {
  const err = e as ApiError;
  if (err?.status === 409) return t('cal_conflict');
  if (err?.status === 400) return t('cal_bad_event');
  return err?.text ?? 'error';
};

export function CalendarView() {
  const [days, setDays] = useState(60);
  const [all, setAll] = useState(false);
  const [items, setItems] = useState<AgendaItem[] | null>(null);
  const [error, setError] = useState('');
  const [cals, setCals] = useState<SystemCalendar[]>([]);
  const [editing, setEditing] = useState<number | null>(null);

  const load = async () => {
    try {
      const r = await getAgenda(days, all);
      setItems(r.items);
      setError('');
    } catch (e) {
      setError(errText(e));
    }
  };
  const loadCals = () =>
    getSystemCalendars().then(
      (r) => setCals(r.status === 'authorized' ? r.items : []),
      () => setCals([]),
    );

  useEffect(() => {
    void load();
  }, [days, all]);
  useEffect(() => {
    void loadCals();
  }, []);

  const act = async (f: () => Promise<unknown>) => {
    try {
      await f();
      setError('');
    } catch (e) {
      setError(errText(e));
    }
    await load();
  };

  const toggleCal = async (id: string, on: boolean) => {
    const next = cals.map((c) => (c.id === id ? { ...c, on } : c));
    setCals(next);
    const chosen = next.filter((c) => c.on).map((c) => c.id);
    // Every calendar ticked is the same as no list: all of them, new ones included.
    await act(() => setSystemCalendars(chosen.length === next.length ? [] : chosen));
    await loadCals();
  };

  return (
    <section class="tasks-view calendar-view" aria-labelledby="cal-head">
      <h1 id="cal-head">{t('cal_head')}</h1>
      <AddForm onAdd={(e) => act(() => addEvent(e))} />
      <div class="cal-controls">
        <label>
          {t('cal_range')}{' '}
          <select value={String(days)} onChange={(e) => setDays(Number((e.target as HTMLSelectElement).value))}>
            {RANGES.map((n) => (
              <option key={n} value={String(n)}>
                {t('cal_days', { n })}
              </option>
            ))}
          </select>
        </label>
        <label>
          <input type="checkbox" checked={all} onChange={(e) => setAll((e.target as HTMLInputElement).checked)} />{' '}
          {t('cal_show_done')}
        </label>
      </div>
      {cals.length > 1 && (
        <fieldset class="cal-picker">
          <legend>{t('cal_calendars')}</legend>
          {cals.map((c) => (
            <label key={c.id} data-cal={c.id}>
              <input
                type="checkbox"
                checked={c.on}
                disabled={c.on && cals.filter((x) => x.on).length === 1}
                onChange={(e) => void toggleCal(c.id, (e.target as HTMLInputElement).checked)}
              />{' '}
              {c.title}
            </label>
          ))}
        </fieldset>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {items && items.length === 0 && <p class="muted">{t('cal_empty')}</p>}
      {groupByDay(items ?? []).map(([date, rows]) => (
        <div class="cal-day" key={date} data-day={date}>
          <h2>{dayLabel(date)}</h2>
          <ul class="tp-rows">
            {rows.map((it) =>
              it.kind === 'local' && editing === it.id ? (
                <EditRow
                  key={String(it.id)}
                  item={it}
                  onCancel={() => setEditing(null)}
                  onSave={(f) =>
                    act(async () => {
                      await updateEvent(it.id as number, f);
                      setEditing(null);
                    })
                  }
                />
              ) : (
                <Row
                  key={`${it.source}:${it.id}`}
                  item={it}
                  onStatus={(st) => act(() => setEventStatus(it.id as number, st))}
                  onEdit={() => setEditing(it.id as number)}
                  onDelete={() => act(() => deleteEvent(it.id as number))}
                />
              ),
            )}
          </ul>
        </div>
      ))}
    </section>
  );
}

function Row({
  item,
  onStatus,
  onEdit,
  onDelete,
}: {
  item: AgendaItem;
  onStatus: (s: 'open' | 'done' | 'dismissed') => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const time = item.all_day ? t('cal_all_day') : item.time + (item.end ? '–' + item.end : '');
  return (
    <li class={'tp-row cal-row' + (item.status !== 'open' ? ' cal-closed' : '')} data-event={String(item.id)} data-kind={item.kind}>
      <div class="tp-head">
        {time && <span class="cal-time">{time}</span>}
        <span class="tp-text">{item.title}</span>
        {item.ongoing && <span class="pill">{t('cal_ongoing')}</span>}
        {item.personal && <span class="pill">{t('cal_personal')}</span>}
        {item.status !== 'open' && <span class="pill">{t(item.status === 'done' ? 'cal_status_done' : 'cal_status_dismissed')}</span>}
      </div>
      <div class="tp-meta muted">
        {[item.chat, item.who, item.quote].filter(Boolean).join(' · ')}
        {item.note ? ` · ${item.note}` : ''}
      </div>
      <div class="cal-actions">
        {item.online_url && /^https?:\/\//.test(item.online_url) && (
          <a class="btn" href={item.online_url} target="_blank" rel="noopener noreferrer">
            {t('cal_join')}
          </a>
        )}
        {item.editable && item.ref && (
          <button type="button" class="btn" onClick={() => void openSource(item.chat || item.ref, 0, item.ref, null)}>
            {item.chat || item.ref}
          </button>
        )}
        {item.editable && item.status === 'open' && (
          <>
            <button type="button" class="btn" onClick={() => onStatus('done')}>
              {t('cal_done')}
            </button>
            <button type="button" class="btn" onClick={() => onStatus('dismissed')}>
              {t('cal_dismiss')}
            </button>
          </>
        )}
        {item.editable && item.status !== 'open' && (
          <button type="button" class="btn" onClick={() => onStatus('open')}>
            {t('cal_reopen')}
          </button>
        )}
        {item.editable && (
          <>
            <button type="button" class="btn" onClick={onEdit}>
              {t('cal_edit')}
            </button>
            <button type="button" class="btn" onClick={onDelete}>
              {t('cal_delete')}
            </button>
          </>
        )}
      </div>
    </li>
  );
}

type Fields = { title: string; date: string; time: string; note: string; personal: boolean };

function EventFields({ v, set }: { v: Fields; set: (f: Fields) => void }) {
  const field = (k: keyof Fields) => (e: Event) => {
    const el = e.target as HTMLInputElement;
    set({ ...v, [k]: k === 'personal' ? el.checked : el.value });
  };
  return (
    <div class="cal-fields">
      <input aria-label={t('cal_title')} placeholder={t('cal_title')} value={v.title} onInput={field('title')} />
      <input aria-label={t('cal_date')} type="date" value={v.date} onInput={field('date')} />
      <input aria-label={t('cal_time')} type="time" value={v.time} onInput={field('time')} />
      <input aria-label={t('cal_note')} placeholder={t('cal_note')} value={v.note} onInput={field('note')} />
      <label>
        <input type="checkbox" checked={v.personal} onChange={field('personal')} /> {t('cal_personal')}
      </label>
    </div>
  );
}

function AddForm({ onAdd }: { onAdd: (e: Fields) => Promise<void> }) {
  const empty = (): Fields => ({ title: '', date: isoDay(0), time: '', note: '', personal: false });
  const [v, setV] = useState<Fields>(empty);
  return (
    <form
      class="cal-add"
      aria-label={t('cal_new')}
      onSubmit={(e) => {
        e.preventDefault();
        if (!v.title.trim()) return;
        void onAdd(v).then(() => setV(empty()));
      }}
    >
      <EventFields v={v} set={setV} />
      <button type="submit" class="btn primary">
        {t('cal_add')}
      </button>
    </form>
  );
}

function EditRow({ item, onSave, onCancel }: { item: AgendaItem; onSave: (f: Fields) => Promise<void>; onCancel: () => void }) {
  const [v, setV] = useState<Fields>({
    title: item.title,
    date: item.date,
    time: item.time,
    note: item.note ?? '',
    personal: item.personal,
  });
  return (
    <li class="tp-row cal-row cal-editing" data-event={String(item.id)}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void onSave(v);
        }}
      >
        <EventFields v={v} set={setV} />
        <div class="cal-actions">
          <button type="submit" class="btn primary">
            {t('cal_save')}
          </button>
          <button type="button" class="btn" onClick={onCancel}>
            {t('cal_cancel')}
          </button>
        </div>
      </form>
    </li>
  );
}
