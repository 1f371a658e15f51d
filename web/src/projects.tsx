// The Projects screen: the attention profile, the user's projects (name, goal, tier, stage,
// linked chats, people) edited in place and saved together, and busy group chats offered as
// projects.
import { useEffect, useState } from 'preact/hooks';
import {
  get,
  getProjects,
  saveProjects,
  suggestProjects,
  type ApiError,
  type ChatRow,
  type Project,
  type ProjectChat,
} from './api';
import { t, type Key } from './i18n';
import { toast, useStore } from './store';

const CHAT_SOURCES = ['whatsapp', 'telegram', 'teams'];
const TIERS = ['feeds', 'drives', 'tail', 'personal'];
const STAGES = ['idea', 'active', 'paused', 'done'];

export const blankProject = (): Project => ({ id: '', name: '', goal: '', stage: 'active', tier: 'tail', chats: [], people: [] });

// "Анна, Борис ,, " → ["Анна", "Борис"]
export function parsePeople(text: string): string[] {
  return text
    .split(',')
    .map((p) => p.trim())
    .filter(Boolean);
}

// A suggestion taken as a project; it leaves the suggestions, and its chat is no longer offered.
export function adopt(items: Project[], suggestions: Project[], pick: Project): { items: Project[]; suggestions: Project[] } {
  const { messages: _drop, ...project } = pick;
  const key = (c: ProjectChat) => `${c.source}\u0000${c.chat_id}`;
  const picked = new Set(pick.chats.map(key));
  return {
    items: [...items, { ...project, id: '' }],
    suggestions: suggestions.filter((s) => s !== pick && !s.chats.some((c) => picked.has(key(c)))),
  };
}

export function ProjectsView() {
  const s = useStore();
  const [profile, setProfile] = useState<'builder' | 'employee'>('builder');
  const [items, setItems] = useState<Project[] | null>(null);
  const [suggestions, setSuggestions] = useState<Project[]>([]);
  const [chats, setChats] = useState<ProjectChat[]>([]);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    getProjects()
      .then((r) => {
        setProfile(r.profile);
        setItems(r.items);
      })
      .catch((e) => setError((e as ApiError).text ?? 'error'));
    suggestProjects().then((r) => setSuggestions(r.items), () => undefined);
  }, []);

  // The chats a project can be linked to: the selected chats of the connected sources.
  const sources = (s.state?.connectors ?? []).filter((c) => c.enabled && CHAT_SOURCES.includes(c.name)).map((c) => c.name);
  const sourceKey = sources.join(',');
  useEffect(() => {
    let live = true;
    Promise.all(
      sources.map((src) =>
        get<{ all: boolean; chats: ChatRow[] }>(`/api/chats?source=${encodeURIComponent(src)}`).then(
          (r) => (r.chats ?? []).filter((c) => c.enabled).map((c) => ({ source: src, chat_id: String(c.id), name: c.name })),
          () => [] as ProjectChat[],
        ),
      ),
    ).then((lists) => live && setChats(lists.flat()));
    return () => {
      live = false;
    };
  }, [sourceKey]);

  const change = (i: number, p: Partial<Project>) => setItems((xs) => (xs ?? []).map((x, k) => (k === i ? { ...x, ...p } : x)));

  const save = async () => {
    setSaving(true);
    setError('');
    try {
      const r = await saveProjects({ profile, items: items ?? [] });
      setProfile(r.profile);
      setItems(r.items);
      toast(t('proj_saved'));
    } catch (e) {
      setError((e as ApiError).text ?? 'error');
    } finally {
      setSaving(false);
    }
  };

  return (
    <section class="projects-view" aria-labelledby="projects-head">
      <h1 id="projects-head">{t('projects_head')}</h1>
      <p class="muted">{t('projects_intro')}</p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <fieldset class="pj-profile">
        <legend>{t('proj_profile')}</legend>
        {(['builder', 'employee'] as const).map((p) => (
          <label key={p}>
            <input type="radio" name="attention" checked={profile === p} onChange={() => setProfile(p)} /> {t(p === 'builder' ? 'proj_builder' : 'proj_employee')}
          </label>
        ))}
      </fieldset>
      {items && items.length === 0 && <p class="muted">{t('proj_none')}</p>}
      <ul class="pj-rows">
        {(items ?? []).map((p, i) => (
          <ProjectItem
            key={i}
            project={p}
            chats={chats}
            onChange={(x) => change(i, x)}
            onRemove={() => setItems((xs) => (xs ?? []).filter((_, k) => k !== i))}
          />
        ))}
      </ul>
      <div class="pj-actions">
        <button class="btn" onClick={() => setItems((xs) => [...(xs ?? []), blankProject()])}>
          {t('proj_add')}
        </button>
        <button class="btn btn-primary" disabled={saving || !items} onClick={() => void save()}>
          {t('proj_save')}
        </button>
      </div>
      {suggestions.length > 0 && (
        <>
          <h2>{t('proj_suggest_head')}</h2>
          <ul class="pj-suggest">
            {suggestions.map((g, i) => (
              <li key={i} class="pj-suggestion">
                <span class="pj-sname">{g.name}</span>
                <span class="muted small">
                  {' '}
                  · {t('proj_suggest_meta', { n: g.messages ?? 0 })}
                  {g.people.length > 0 && ` · ${g.people.join(', ')}`}
                </span>
                <button
                  class="btn btn-small"
                  onClick={() => {
                    const next = adopt(items ?? [], suggestions, g);
                    setItems(next.items);
                    setSuggestions(next.suggestions);
                  }}
                >
                  {t('proj_suggest_add')}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

function ProjectItem({ project: p, chats, onChange, onRemove }: { project: Project; chats: ProjectChat[]; onChange: (p: Partial<Project>) => void; onRemove: () => void }) {
  const [people, setPeople] = useState(p.people.join(', '));
  const linked = new Set(p.chats.map((c) => `${c.source}\u0000${c.chat_id}`));
  const free = chats.filter((c) => !linked.has(`${c.source}\u0000${c.chat_id}`));
  return (
    <li class="pj-row" data-project={p.id || p.name}>
      <div class="pj-head">
        <input class="pj-name" type="text" value={p.name} maxLength={80} placeholder={t('proj_name')} aria-label={t('proj_name')} onInput={(e) => onChange({ name: (e.target as HTMLInputElement).value })} />
        <select aria-label={t('proj_tier')} value={p.tier} onChange={(e) => onChange({ tier: (e.target as HTMLSelectElement).value })}>
          {TIERS.map((x) => (
            <option key={x} value={x}>
              {t(('tier_' + x) as Key)}
            </option>
          ))}
        </select>
        <select aria-label={t('proj_stage')} value={p.stage} onChange={(e) => onChange({ stage: (e.target as HTMLSelectElement).value })}>
          {STAGES.map((x) => (
            <option key={x} value={x}>
              {t(('stage_' + x) as Key)}
            </option>
          ))}
        </select>
        <button class="btn btn-small" onClick={onRemove}>
          {t('proj_remove')}
        </button>
      </div>
      <textarea class="pj-goal" rows={2} maxLength={300} placeholder={t('proj_goal')} aria-label={t('proj_goal')} value={p.goal} onInput={(e) => onChange({ goal: (e.target as HTMLTextAreaElement).value })} />
      <div class="pj-chats">
        <span class="muted small">{t('proj_chats')}:</span>
        {p.chats.map((c) => (
          <span key={c.source + c.chat_id} class="chip">
            {c.name || c.chat_id}
            <button
              class="chip-x"
              aria-label={t('proj_unlink', { name: c.name || c.chat_id })}
              onClick={() => onChange({ chats: p.chats.filter((x) => !(x.source === c.source && x.chat_id === c.chat_id)) })}
            >
              ×
            </button>
          </span>
        ))}
        {free.length > 0 && (
          <select
            aria-label={t('proj_add_chat')}
            value=""
            onChange={(e) => {
              const pick = free[Number((e.target as HTMLSelectElement).value)];
              if (pick) onChange({ chats: [...p.chats, pick] });
            }}
          >
            <option value="">{t('proj_add_chat')}</option>
            {free.map((c, i) => (
              <option key={c.source + c.chat_id} value={i}>
                {c.name || c.chat_id} · {c.source}
              </option>
            ))}
          </select>
        )}
      </div>
      <input
        class="pj-people"
        type="text"
        value={people}
        placeholder={t('proj_people')}
        aria-label={t('proj_people')}
        onInput={(e) => {
          const v = (e.target as HTMLInputElement).value;
          setPeople(v);
          onChange({ people: parsePeople(v) });
        }}
      />
    </li>
  );
}
