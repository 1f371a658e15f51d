// The page frame: first-run screens or the sidebar with the current screen and the source panel.
import { useEffect, useState } from 'preact/hooks';
import { readToken, setToken } from './api';
import { ChatView } from './chat';
import { ChatPicker, ConnectorsView } from './connectors';
import { setLang, t } from './i18n';
import { SourcePanel } from './panel';
import { SettingsView } from './settings';
import { SetupView } from './setup';
import { UpdateNotice, WhatsNewDialog, updateNeeded } from './connect';
import { Sidebar } from './sidebar';
import { TasksView } from './tasks';
import { ProjectsView } from './projects';
import { CalendarView } from './calendar';
import { MoneyView } from './money';
import { MemoryView } from './memory';
import { TeamView } from './team';
import { ShowsView } from './shows';
import { RecordingsView } from './recordings';
import { UpdateBanner } from './update';
import { startMetrics } from './metrics';
import { applyRoute, currentAsk, getStore, parseHash, pollDelay, refreshConvs, refreshSetup, refreshState, stop, update, useStore } from './store';


export async function boot(): Promise<void> {
  setToken(readToken());
  const params = new URLSearchParams(location.search);
  if (params.get('vibrant') === '1') document.documentElement.classList.add('vibrant');
  const [setup] = await Promise.all([refreshSetup(), refreshState()]);
  if (!getStore().state) setLang(navigator.language?.split('-')[0] ?? 'ru');
  // Without the set-up information (an older server) the page does not lock the user out.
  update({ setupDone: !setup || setup.eula });
  const r = parseHash(location.hash);
  applyRoute(r.view, r.convId);
  void refreshConvs();
}

export function App() {
  const s = useStore();
  const [ready, setReady] = useState(false);
  useEffect(() => {
    boot().finally(() => setReady(true));
    const onPop = () => {
      const r = parseHash(location.hash);
      applyRoute(r.view, r.convId);
    };
    window.addEventListener('popstate', onPop);
    window.addEventListener('hashchange', onPop);
    let timer: ReturnType<typeof setTimeout>;
    const poll = () => {
      timer = setTimeout(
        async () => {
          await refreshState();
          poll();
        },
        pollDelay(document.hidden),
      );
    };
    poll();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const st = getStore();
      if (st.picker || currentAsk(st)) return; // dialogs handle their own keys
      if (st.panel) {
        update({ panel: null });
        return;
      }
      if (st.drawer) {
        update({ drawer: false });
        return;
      }
      if (st.live && !st.live.done) {
        e.preventDefault();
        void stop();
      }
    };
    document.addEventListener('keydown', onKey);
    // The page's own usage events, only while the user allows them.
    const stopMetrics = startMetrics(() => getStore().state?.metrics?.on === true);
    return () => {
      stopMetrics();
      clearTimeout(timer);
      window.removeEventListener('popstate', onPop);
      window.removeEventListener('hashchange', onPop);
      document.removeEventListener('keydown', onKey);
    };
  }, []);

  if (!ready) return <div class="splash" aria-busy="true" />;
  return (
    <div class={'app' + (s.panel ? ' with-panel' : '')}>
      {!s.setupDone ? (
        <SetupView />
      ) : (
        <>
          <Sidebar />
          {s.drawer && <div class="scrim" onClick={() => update({ drawer: false })} />}
          <main class="main">
            <UpdateNotice />
            <UpdateBanner offerShown={!!s.setup?.update?.version && !updateNeeded(s.setup)} />
            {s.view === 'chat' && !updateNeeded(s.setup) && <ChatView />}
            {s.view === 'connectors' && <ConnectorsView />}
            {s.view === 'settings' && <SettingsView />}
            {s.view === 'tasks' && <TasksView />}
            {s.view === 'projects' && <ProjectsView />}
            {s.view === 'calendar' && <CalendarView />}
            {s.view === 'money' && <MoneyView />}
            {s.view === 'memory' && <MemoryView />}
            {s.view === 'team' && <TeamView />}
            {s.view === 'shows' && <ShowsView />}
            {s.view === 'recordings' && <RecordingsView />}
          </main>
          <SourcePanel />
        </>
      )}
      {s.picker && <ChatPicker key={s.picker} />}
      <WhatsNewDialog show={s.setupDone} />
      {s.stateFailed && s.state && (
        <div class="offline" role="status">
          {t('offline')}
        </div>
      )}
      {s.toast && (
        <div class="toast" role="status">
          {s.toast}
        </div>
      )}
    </div>
  );
}
