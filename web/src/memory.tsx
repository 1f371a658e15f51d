// The memory screen: the facts register (search in any spelling, scope filter, source of each
// fact, retracting a wrong one) and the people and companies with their cards.
import { useEffect, useRef, useState } from 'preact/hooks';
import { getCard, getEntities, getFacts, retractFact, type ApiError, type Entity, type Fact, type PeopleCard } from './api';
import { t } from './i18n';
import type { Key } from './dict';
import { openSource } from './store';

const SEARCH_DELAY_MS = 250;

function day(ts: number): string {
  if (!ts) return '';
  const d = new Date(ts * 1000);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${String(d.getFullYear()).slice(2)}`;
}

export function MemoryView() {
  const [query, setQuery] = useState('');
  const [scope, setScope] = useState('');
  const [facts, setFacts] = useState<Fact[] | null>(null);
  const [count, setCount] = useState(0);
  const [until, setUntil] = useState(0);
  const [people, setPeople] = useState<Entity[]>([]);
  const [card, setCard] = useState<PeopleCard | null>(null);
  const [error, setError] = useState('');
  const seq = useRef(0);

  const load = async (q: string, sc: string) => {
    const n = ++seq.current;
    try {
      const r = await getFacts({ q, scope: sc });
      if (n !== seq.current) return;
      setFacts(r.items);
      setCount(r.count);
      setUntil(r.parsed_until);
      setError('');
    } catch (e) {
      if (n === seq.current) setError((e as ApiError).text ?? 'error');
    }
  };

  useEffect(() => {
    const timer = setTimeout(() => void load(query, scope), query ? SEARCH_DELAY_MS : 0);
    return () => clearTimeout(timer);
  }, [query, scope]);

  useEffect(() => {
    getEntities()
      .then((r) => setPeople(r.items))
      .catch(() => undefined);
  }, []);

  const retract = async (f: Fact) => {
    try {
      await retractFact(f.id);
      setFacts((list) => (list ?? []).map((x) => (x.id === f.id ? { ...x, status: 'retracted' } : x)));
      setCount((c) => Math.max(0, c - 1));
    } catch (e) {
      setError((e as ApiError).text ?? 'error');
    }
  };

  const openCard = async (e: Entity) => {
    try {
      setCard(await getCard(e.name, e.key));
    } catch (err) {
      setError((err as ApiError).text ?? 'error');
    }
  };

  return (
    <section class="memory-view" aria-labelledby="mem-head">
      <h1 id="mem-head">{t('mem_head')}</h1>
      <p class="muted small mem-stats">{t('mem_stats', { n: count, date: day(until) })}</p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {people.length > 0 && (
        <div class="mem-people" aria-label={t('mem_people')}>
          {people.map((p) => (
            <button key={p.label + p.key} class="chip-btn mem-chip" onClick={() => void openCard(p)}>
              {p.label} <span class="muted">{p.facts}</span>
            </button>
          ))}
        </div>
      )}
      {card && <CardView card={card} onClose={() => setCard(null)} />}
      <div class="mem-bar">
        <input
          class="input mem-search"
          type="search"
          placeholder={t('mem_search')}
          aria-label={t('mem_search')}
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <select class="input mem-scope" value={scope} onChange={(e) => setScope((e.target as HTMLSelectElement).value)}>
          <option value="">{t('mem_scope_all')}</option>
          <option value="team">{t('mem_scope_team')}</option>
          <option value="personal">{t('mem_scope_personal')}</option>
        </select>
      </div>
      {facts && facts.length === 0 && <p class="muted">{query ? t('no_results') : t('mem_empty')}</p>}
      <ul class="mem-facts">
        {(facts ?? []).map((f) => (
          <FactRow key={f.id} fact={f} onRetract={() => void retract(f)} />
        ))}
      </ul>
    </section>
  );
}

function FactRow({ fact: f, onRetract }: { fact: Fact; onRetract?: () => void }) {
  const names = [f.who, f.org].filter(Boolean).join(' · ');
  const retracted = f.status === 'retracted';
  return (
    <li class={'mem-fact' + (retracted ? ' retracted' : '')} data-fact={f.id}>
      <div class="mem-fact-head">
        <span class={'pill pill-kind kind-' + f.kind}>{t(('fk_' + f.kind) as Key)}</span>
        <button class="link-btn mem-fact-text" onClick={() => void openSource('f' + f.id, f.id, f.ref, null)}>
          {f.text}
        </button>
        {f.match === 'sense' && <span class="pill">{t('mem_by_sense')}</span>}
        {retracted ? (
          <span class="muted small">{t('mem_retracted')}</span>
        ) : (
          onRetract && (
            <button class="btn btn-small mem-retract" onClick={onRetract}>
              {t('mem_retract')}
            </button>
          )
        )}
      </div>
      <div class="muted small mem-fact-meta">
        {names && <span>{names} · </span>}
        {f.amount && (
          <span>
            {f.amount}
            {f.money_dir && ` (${f.money_dir === 'in' ? '→ ' + t('mem_in') : '← ' + t('mem_out')})`} ·{' '}
          </span>
        )}
        {f.due && <span>{t('mem_due', { date: f.due })} · </span>}
        <span>{day(f.ts)}</span>
        {f.chat && <span> · {f.chat}</span>}
      </div>
    </li>
  );
}

const SECTIONS: [keyof PeopleCard, Key][] = [
  ['contacts', 'mem_sec_contacts'],
  ['promises_theirs', 'mem_sec_theirs'],
  ['promises_mine', 'mem_sec_mine'],
  ['money', 'mem_sec_money'],
  ['deadlines', 'mem_sec_deadlines'],
  ['agreements', 'mem_sec_agreements'],
];

function CardView({ card, onClose }: { card: PeopleCard; onClose: () => void }) {
  const sections = SECTIONS.filter(([k]) => (card[k] as Fact[]).length > 0);
  return (
    <article class="mem-card" aria-label={card.name}>
      <header class="mem-card-head">
        <h2>{card.name}</h2>
        <button class="btn btn-small" onClick={onClose}>
          {t('close')}
        </button>
      </header>
      {card.aliases.length > 0 && <p class="muted small">{t('mem_card_aliases', { names: card.aliases.join(', ') })}</p>}
      {card.last_contact && (
        <p class="small">
          {t('mem_card_last', { date: day(card.last_contact.ts), chat: card.last_contact.chat })}: «{card.last_contact.text}»
        </p>
      )}
      {card.context.length > 0 && (
        <>
          <h3>{t('mem_card_context')}</h3>
          <ul class="mem-card-context">
            {card.context.map((c, i) => (
              <li key={i}>
                {c.text} <span class="muted small">{c.date}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      {sections.map(([k, title]) => (
        <div key={k}>
          <h3>{t(title)}</h3>
          <ul class="mem-facts">
            {(card[k] as Fact[]).map((f) => (
              <FactRow key={f.id} fact={f} />
            ))}
          </ul>
        </div>
      ))}
      {sections.length === 0 && card.context.length === 0 && <p class="muted">{t('mem_card_none')}</p>}
    </article>
  );
}
