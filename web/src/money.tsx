// The Money screen: the "Where the money is" structure from the facts register, block by block,
// each point opening its source message; the money window, the weekly switch, and a button that
// asks the assistant to write the review.
import { useEffect, useState } from 'preact/hooks';
import { getMoney, post, type ApiError, type Fact, type MoneyReport } from './api';
import { t, type Key } from './i18n';
import { newChat, openSource, send, update, useStore } from './store';

export const MONEY_WINDOWS = [30, 60, 90] as const;
export const FACT_BLOCKS = ['overdue_theirs', 'overdue_mine', 'upcoming', 'money_in', 'money_out', 'money_unknown', 'renewals'] as const;

// "16.06.26" of an epoch second in the page's zone.
export function shortDate(ts: number): string {
  const d = new Date(ts * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getDate())}.${p(d.getMonth() + 1)}.${p(d.getFullYear() % 100)}`;
}

// What follows a fact's text: person, company, amount and due date, the empty ones left out.
export function factMeta(f: Fact): string {
  const parts = [f.who, f.org, f.amount].filter((x) => x && x.trim());
  if (f.due) parts.push(t('money_due', { date: f.due }));
  return parts.join(' · ');
}

function FactRow({ f }: { f: Fact }) {
  const meta = factMeta(f);
  return (
    <li class="mn-fact">
      <button class="mn-chip" disabled={!f.ref} onClick={() => void openSource(f.chat || t('task_source'), 0, f.ref || null, null)}>
        <span class="muted small">{shortDate(f.ts)}</span> {f.text}
        {meta && <span class="muted small"> · {meta}</span>}
      </button>
    </li>
  );
}

export function MoneyView() {
  const s = useStore();
  const [days, setDays] = useState<number>(30);
  const [report, setReport] = useState<MoneyReport | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    setError('');
    getMoney(days)
      .then((r) => live && setReport(r))
      .catch((e) => live && setError((e as ApiError).text ?? 'error'));
    return () => {
      live = false;
    };
  }, [days]);

  const weekly = s.state?.money_weekly !== false;
  const setWeekly = async (on: boolean) => {
    try {
      await post('/api/settings', { money_weekly: on });
      if (s.state) update({ state: { ...s.state, money_weekly: on } });
    } catch (e) {
      setError((e as ApiError).text ?? 'error');
    }
  };

  const write = () => {
    newChat();
    void send(t('money_request'));
  };

  return (
    <section class="money-view" aria-labelledby="money-head">
      <h1 id="money-head">{t('money_head')}</h1>
      <p class="muted">{t('money_intro')}</p>
      <div class="mn-bar">
        <label>
          {t('money_window')}{' '}
          <select aria-label={t('money_window')} value={String(days)} onChange={(e) => setDays(Number((e.target as HTMLSelectElement).value))}>
            {MONEY_WINDOWS.map((n) => (
              <option key={n} value={n}>
                {t('money_days', { n })}
              </option>
            ))}
          </select>
        </label>
        <label class="mn-weekly">
          <input type="checkbox" checked={weekly} onChange={(e) => void setWeekly((e.target as HTMLInputElement).checked)} /> {t('money_weekly_on')}
        </label>
        <button class="btn btn-primary" onClick={write}>
          {t('money_write')}
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {report && (
        <div class="mn-blocks">
          {FACT_BLOCKS.map((b) => (
            <section key={b} class="mn-block" data-block={b}>
              <h2>{t(('money_b_' + b) as Key)}</h2>
              {report[b].length === 0 ? (
                <p class="muted">{t('money_none')}</p>
              ) : (
                <ul class="mn-facts">
                  {report[b].map((f) => (
                    <FactRow key={f.id} f={f} />
                  ))}
                </ul>
              )}
            </section>
          ))}
          <section class="mn-block" data-block="silent">
            <h2>{t('money_b_silent')}</h2>
            {report.silent.length === 0 ? (
              <p class="muted">{t('money_none')}</p>
            ) : (
              <ul class="mn-facts">
                {report.silent.map((c) => (
                  <li key={c.name} class="mn-fact">
                    <button class="mn-chip" disabled={!c.fact.ref} onClick={() => void openSource(c.fact.chat || c.name, 0, c.fact.ref || null, null)}>
                      <strong>{c.name}</strong> <span class="muted small">{t('money_last_contact', { date: shortDate(c.last.ts), chat: c.last.chat })}</span> · {c.fact.text}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </div>
      )}
    </section>
  );
}
