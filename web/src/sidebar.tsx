// The left column: new conversation, search, the conversations, and the way to the other screens.
import { useEffect, useRef } from 'preact/hooks';
import { dayGroup, fmtWhen, t } from './i18n';
import { IconBook, IconCalendar, IconChat, IconCheck, IconCoins, IconGear, IconPillars, IconPlug, IconPlus, IconSearch } from './icons';
import { getTasks } from './api';
import { navigate, newChat, refreshConvs, update, useStore, type View } from './store';
import { unseenCount } from './tasks';
import { IconTeam } from './team';
import { IconBroadcast } from './icons';
import { IconWave } from './recordings';

export function Sidebar() {
  const s = useStore();
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  // The task button counts what the task panel has not shown yet.
  useEffect(() => {
    const load = () => getTasks(false).then((r) => update({ taskCount: unseenCount(r.tasks) }), () => undefined);
    void load();
    const every = setInterval(load, 60000);
    return () => clearInterval(every);
  }, []);
  const onSearch = (v: string) => {
    update({ search: v });
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void refreshConvs(), 200);
  };
  const searching = s.search.trim() !== '';
  const groups: Record<string, typeof s.convs> = { today: [], yesterday: [], earlier: [] };
  for (const c of s.convs) groups[dayGroup(c.created)].push(c);
  const running = s.live && !s.live.done ? s.live.convId : null;

  return (
    <nav class={'sidebar' + (s.drawer ? ' open' : '')} aria-label={t('menu')}>
      <div class="brand">
        <img src="/avatars/tavi.svg" alt="" width={26} height={26} />
        <span class="brand-name">Kelvory</span>
        {s.state?.dev && <span class="pill pill-dev">dev</span>}
      </div>
      <button class="btn btn-primary btn-block" onClick={() => newChat()}>
        <IconPlus size={16} /> {t('new_chat')}
      </button>
      <label class="search">
        <IconSearch size={16} />
        <input
          type="search"
          value={s.search}
          placeholder={t('search_conversations')}
          aria-label={t('search_conversations')}
          onInput={(e) => onSearch((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape' && s.search) {
              e.stopPropagation();
              onSearch('');
            }
          }}
        />
      </label>
      <div class="conv-list" role="list">
        {s.convsLoaded && s.convs.length === 0 && <div class="muted small pad">{searching ? t('no_results') : t('no_conversations')}</div>}
        {(['today', 'yesterday', 'earlier'] as const).map((g) =>
          groups[g].length ? (
            <div key={g} class="conv-group">
              {!searching && <div class="conv-group-title">{t(g)}</div>}
              {groups[g].map((c) => {
                const active = s.view === 'chat' && s.convId === c.id;
                return (
                  <a
                    key={c.id}
                    role="listitem"
                    href={`#/c/${c.id}`}
                    class={'conv' + (active ? ' active' : '')}
                    aria-current={active ? 'page' : undefined}
                    onClick={(e) => {
                      e.preventDefault();
                      navigate('chat', c.id);
                    }}
                  >
                    <span class="conv-title">
                      {running === c.id && <span class="dot dot-live" aria-hidden="true" />}
                      {c.title}
                    </span>
                    {searching && c.snippet && c.snippet !== c.title && <span class="conv-snippet">{c.snippet}</span>}
                    <span class="conv-when">{fmtWhen(c.created)}</span>
                  </a>
                );
              })}
            </div>
          ) : null,
        )}
      </div>
      <div class="nav-bottom">
        <NavBtn view="chat" icon={<IconChat size={17} />} label={t('nav_chat')} current={s.view} />
        <NavBtn view="tasks" icon={<IconCheck size={17} />} label={t('nav_tasks')} current={s.view} count={s.taskCount} />
        <NavBtn view="projects" icon={<IconPillars size={17} />} label={t('nav_projects')} current={s.view} />
        <NavBtn view="calendar" icon={<IconCalendar size={17} />} label={t('nav_calendar')} current={s.view} />
        <NavBtn view="money" icon={<IconCoins size={17} />} label={t('nav_money')} current={s.view} />
        <NavBtn view="shows" icon={<IconBroadcast size={17} />} label={t('nav_shows')} current={s.view} />
        <NavBtn view="memory" icon={<IconBook size={17} />} label={t('nav_memory')} current={s.view} />
        <NavBtn view="recordings" icon={<IconWave size={17} />} label={t('nav_recordings')} current={s.view} />
        <NavBtn view="team" icon={<IconTeam size={17} />} label={t('nav_team')} current={s.view} />
        <NavBtn view="connectors" icon={<IconPlug size={17} />} label={t('nav_connectors')} current={s.view} />
        <NavBtn view="settings" icon={<IconGear size={17} />} label={t('nav_settings')} current={s.view} />
      </div>
    </nav>
  );
}

function NavBtn({ view, icon, label, current, count }: { view: View; icon: preact.ComponentChildren; label: string; current: string; count?: number }) {
  const s = useStore();
  return (
    <button
      class={'nav-btn' + (current === view ? ' active' : '')}
      aria-current={current === view ? 'page' : undefined}
      onClick={() => navigate(view, view === 'chat' ? s.convId : null)}
    >
      {icon}
      <span>{label}</span>
      {count ? <span class="pill pill-count" aria-label={`${label}: ${count}`}>{count}</span> : null}
    </button>
  );
}
