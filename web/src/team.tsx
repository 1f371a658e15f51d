// The team: the Team screen (employees with their week, hiring, waiting lists, the proposal), and
// the team's pieces of the chat: the face of an employee at work, the employee's card with its
// tables and charts, and the hiring offer after a turn.
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import {
  getTeam,
  teamDecline,
  teamHire,
  teamWaitlist,
  type ApiError,
  type HireOffer,
  type Proposal,
  type SoonRole,
  type TeamMember,
  type TeamReply,
} from './api';
import { t } from './i18n';
import { Markdown } from './render';
import { navigate, newChat, send, toast, useStore } from './store';
import type { JoinedEmployee } from './turn';
import { chartGeometry, vizKind, type VizBlock } from './team_logic';

export function IconTeam({ size = 18 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width={1.8} stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <circle cx="9" cy="8" r="3.2" />
      <path d="M3 19c.6-3.4 3-5.2 6-5.2s5.4 1.8 6 5.2" />
      <circle cx="17" cy="9" r="2.4" />
      <path d="M16 13.9c2.5.1 4.3 1.6 4.9 4.6" />
    </svg>
  );
}

// An employee's face from our own avatars; unknown keys fall back to the assistant's.
export function Face({ face, size = 40, title }: { face: string; size?: number; title?: string }) {
  const key = /^[a-z]{2,20}$/.test(face) ? face : 'tavi';
  return <img class="face" src={`/avatars/${key}.svg`} alt={title ?? ''} title={title} width={size} height={size} />;
}

// ---------------------------------------------------------------- the Team screen

export function TeamView() {
  const [team, setTeam] = useState<TeamReply | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const load = () =>
    getTeam()
      .then((r) => {
        setTeam(r);
        setError('');
      })
      .catch((e) => setError((e as ApiError).text ?? 'error'));
  useEffect(() => {
    void load();
  }, []);
  const act = async (key: string, f: () => Promise<unknown>) => {
    setBusy(key);
    try {
      await f();
      await load();
    } catch (e) {
      toast((e as ApiError).text ?? 'error');
    } finally {
      setBusy('');
    }
  };
  return (
    <section class="team-view" aria-labelledby="team-title">
      <header class="view-head">
        <h1 id="team-title">{t('nav_team')}</h1>
        <p class="muted">{t('team_intro')}</p>
      </header>
      {error && (
        <div class="notice notice-error" role="alert">
          {error}
        </div>
      )}
      {team?.proposal && (
        <ProposalCard
          p={team.proposal}
          busy={busy === team.proposal.role}
          onHire={() => act(team.proposal!.role, () => teamHire(team.proposal!.role, true))}
          onDecline={() => act(team.proposal!.role, () => teamDecline(team.proposal!.role))}
        />
      )}
      <div class="team-grid" role="list">
        {team?.employees.map((m) => (
          <MemberCard key={m.key} m={m} busy={busy === m.key} onToggle={(on) => act(m.key, () => teamHire(m.key, on))} />
        ))}
      </div>
      {team && team.soon.length > 0 && (
        <>
          <h2 class="team-sub">{t('team_soon')}</h2>
          <div class="team-grid" role="list">
            {team.soon.map((r) => (
              <SoonCard key={r.key} r={r} busy={busy === r.key} onJoin={() => act(r.key, () => teamWaitlist(r.key))} />
            ))}
          </div>
        </>
      )}
    </section>
  );
}

function missingLabel(m: string): string {
  return m === 'ms' ? t('missing_ms') : m;
}

function MemberCard({ m, busy, onToggle }: { m: TeamMember; busy: boolean; onToggle: (on: boolean) => void }) {
  // On the user's own server without prices the spend is not known: shown as a dash.
  const priced = useStore().state?.priced !== false;
  const ready = m.hired && m.missing.length === 0;
  // The switch answers at once; the screen's reload confirms it.
  const [on, setOn] = useState(m.hired);
  useEffect(() => setOn(m.hired), [m.hired]);
  const ask = (prompt: string) => {
    newChat();
    // A delegate role that works is addressed directly; a core role's request goes to the assistant.
    void send(prompt, m.mode === 'delegate' && ready ? m.key : undefined);
  };
  return (
    <article class={'card team-card' + (m.hired ? ' hired' : '')} role="listitem" data-role={m.key}>
      <div class="team-card-head">
        <Face face={m.face} size={48} />
        <div class="team-card-title">
          <h3>{m.name}</h3>
          <div class="muted small">{m.kpi}</div>
        </div>
      </div>
      <p>{m.one_liner}</p>
      <div class="team-hire">
        {m.always ? (
          <span class="pill">{t('team_always')}</span>
        ) : (
          <label class="team-switch">
            <input
              type="checkbox"
              role="switch"
              checked={on}
              disabled={busy}
              aria-label={`${t('team_hired')}: ${m.name}`}
              onChange={(e) => {
                const v = (e.target as HTMLInputElement).checked;
                setOn(v);
                onToggle(v);
              }}
            />
            <span>{t('team_hired')}</span>
          </label>
        )}
      </div>
      {m.hired && m.missing.length > 0 && (
        <div class="note team-missing">
          {t('team_missing', { what: m.missing.map(missingLabel).join(', ') })}{' '}
          <button class="link-btn" onClick={() => navigate('connectors')}>
            {t('team_connect')}
          </button>
        </div>
      )}
      {m.hired && (
        <div class="team-stats small">
          <span>{t('team_week', { calls: m.stats.week_calls, cents: priced ? m.stats.week_cents.toFixed(2) : '—' })}</span>
          {m.idle_days != null && m.idle_days > 0 && <span class="muted"> · {t('team_idle', { n: m.idle_days })}</span>}
          {m.profile && <div class="team-profile">{m.profile}</div>}
        </div>
      )}
      {ready && m.quick.length > 0 && (
        <div class="team-quick">
          {m.quick.map((q) => (
            <button key={q.key} class="btn btn-quiet small" title={q.prompt} onClick={() => ask(q.prompt)}>
              {q.label}
            </button>
          ))}
        </div>
      )}
    </article>
  );
}

function SoonCard({ r, busy, onJoin }: { r: SoonRole; busy: boolean; onJoin: () => void }) {
  return (
    <article class="card team-card soon" role="listitem" data-role={r.key}>
      <h3>{r.name}</h3>
      <p>{r.one_liner}</p>
      <div class="muted small">{r.blocked}</div>
      {r.waitlisted ? (
        <span class="pill">{t('team_on_list')}</span>
      ) : (
        <button class="btn btn-quiet" disabled={busy} onClick={onJoin}>
          {t('team_notify')}
        </button>
      )}
    </article>
  );
}

function ProposalCard({ p, busy, onHire, onDecline }: { p: Proposal; busy: boolean; onHire: () => void; onDecline: () => void }) {
  return (
    <article class="card team-proposal" aria-label={t('team_proposal', { name: p.name })}>
      <h2>{t('team_proposal', { name: p.name })}</h2>
      <p>{t('team_proposal_why', { fits: p.fits, total: p.total })}</p>
      {p.examples.length > 0 && (
        <ul class="muted small">
          {p.examples.map((e, i) => (
            <li key={i}>«{e}»</li>
          ))}
        </ul>
      )}
      <div class="row-actions">
        <button class="btn btn-primary" disabled={busy} onClick={onHire}>
          {t('team_hire')}
        </button>
        <button class="btn btn-quiet" disabled={busy} onClick={onDecline}>
          {t('team_not_now')}
        </button>
      </div>
    </article>
  );
}

// ---------------------------------------------------------------- chat pieces

// Faces of the employees working in the running turn.
export function JoinedFaces({ joined, running }: { joined: JoinedEmployee[]; running: boolean }) {
  if (!joined.length) return null;
  return (
    <div class="joined" role="status">
      {joined.map((j) => (
        <span key={j.employee} class="joined-one" data-employee={j.employee}>
          <Face face={j.face} size={22} title={j.name} />
          {running && <span class="muted small">{t('employee_working', { name: j.name })}</span>}
        </span>
      ))}
    </div>
  );
}

interface CardPayload {
  employee?: string;
  name?: string;
  face?: string;
  question?: string;
  text?: string;
  error?: string;
  blocks?: unknown[];
  cents?: number;
  report_url?: string;
}

// An employee's answer: its face and name, the text, and its tables and charts.
export function EmployeeCard({ payload }: { payload: CardPayload }) {
  const blocks = (payload.blocks ?? []) as VizBlock[];
  return (
    <div class="card employee" data-employee={payload.employee}>
      <div class="card-head employee-head">
        <Face face={payload.face ?? ''} size={24} />
        <strong>{payload.name || payload.employee}</strong>
        {typeof payload.cents === 'number' && payload.cents > 0 && <span class="muted small">{payload.cents.toFixed(2)} ¢</span>}
      </div>
      {payload.error ? (
        <div class="notice notice-error">
          {t('employee_failed')}: {payload.error}
        </div>
      ) : payload.text ? (
        <Markdown text={payload.text} />
      ) : null}
      <VizBlocks blocks={blocks} />
    </div>
  );
}

export function VizBlocks({ blocks }: { blocks: VizBlock[] }) {
  const out: JSX.Element[] = [];
  blocks.forEach((b, i) => {
    const kind = vizKind(b);
    if (kind === 'table') out.push(<VizTable key={i} b={b} />);
    else if (kind === 'kpi') out.push(<VizKpi key={i} b={b} />);
    else if (kind === 'bar' || kind === 'line') out.push(<VizChart key={i} b={b} kind={kind} />);
  });
  return <>{out}</>;
}

const cell = (v: unknown) => (v == null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

function VizTable({ b }: { b: VizBlock }) {
  const cols = Array.isArray(b.columns) ? b.columns : [];
  const rows = Array.isArray(b.rows) ? b.rows : [];
  return (
    <figure class="viz viz-table">
      {b.title && <figcaption>{cell(b.title)}</figcaption>}
      <div class="table-wrap">
        <table>
          <thead>
            <tr>
              {cols.map((c, i) => (
                <th key={i}>{cell(c)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={i}>
                {(Array.isArray(r) ? r : []).map((c, j) => (
                  <td key={j}>{cell(c)}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </figure>
  );
}

function VizKpi({ b }: { b: VizBlock }) {
  return (
    <figure class="viz viz-kpi">
      <figcaption>{cell(b.title)}</figcaption>
      <div class="kpi-value">{cell(b.value)}</div>
      {b.hint ? <div class="muted small">{cell(b.hint)}</div> : null}
    </figure>
  );
}

function VizChart({ b, kind }: { b: VizBlock; kind: 'bar' | 'line' }) {
  const W = 360;
  const H = 160;
  const g = chartGeometry(b, kind, W, H);
  return (
    <figure class={'viz viz-chart viz-' + kind}>
      {b.title && <figcaption>{cell(b.title)}</figcaption>}
      <svg viewBox={`0 0 ${W} ${H + 24}`} role="img" aria-label={cell(b.title)} class="chart">
        <line x1={0} y1={H} x2={W} y2={H} class="axis" />
        {g.series.map((s, si) =>
          kind === 'bar' ? (
            <g key={si} class={`series s${si % 4}`}>
              {s.bars.map((r, i) => (
                <rect key={i} x={r.x} y={r.y} width={r.w} height={r.h}>
                  <title>{`${r.label}: ${r.value}`}</title>
                </rect>
              ))}
            </g>
          ) : (
            <g key={si} class={`series s${si % 4}`}>
              <polyline points={s.points.map((p) => `${p.x},${p.y}`).join(' ')} fill="none" />
              {s.points.map((p, i) => (
                <circle key={i} cx={p.x} cy={p.y} r={2.5}>
                  <title>{`${p.label}: ${p.value}`}</title>
                </circle>
              ))}
            </g>
          ),
        )}
        {g.labels.map((l, i) => (
          <text key={i} x={l.x} y={H + 16} text-anchor="middle" class="tick">
            {l.text}
          </text>
        ))}
      </svg>
    </figure>
  );
}

// The offer after a turn: hire the employee or join the waiting list; "not now" declines it.
export function HireOfferCard({ offer }: { offer: HireOffer }) {
  const [state, setState] = useState<'open' | 'busy' | 'done' | 'gone'>('open');
  if (state === 'gone') return null;
  const yes = async () => {
    setState('busy');
    try {
      if (offer.kind === 'waitlist') await teamWaitlist(offer.role);
      else await teamHire(offer.role, true);
      setState('done');
    } catch (e) {
      toast((e as ApiError).text ?? 'error');
      setState('open');
    }
  };
  const no = async () => {
    setState('gone');
    try {
      await teamDecline(offer.role);
    } catch {
      /* the card is gone either way */
    }
  };
  return (
    <div class="card hire-offer" role="group" aria-label={offer.name}>
      {offer.face && <Face face={offer.face} size={32} />}
      <div class="hire-offer-body">
        <div>{t(offer.kind === 'waitlist' ? 'offer_waitlist' : 'offer_hire', { name: offer.name })}</div>
        {state === 'done' ? (
          <span class="pill">{t('offer_done')}</span>
        ) : (
          <div class="row-actions">
            <button class="btn btn-primary small" disabled={state === 'busy'} onClick={yes}>
              {t(offer.kind === 'waitlist' ? 'team_join_list' : 'team_hire')}
            </button>
            <button class="btn btn-quiet small" disabled={state === 'busy'} onClick={no}>
              {t('team_not_now')}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
