// The task panel: open tasks in registry order with their badges, closing with a short undo,
// comments, and the recently closed. The first load marks what the panel has shown as seen.
import { useEffect, useRef, useState } from 'preact/hooks';
import { closeTask, commentTask, getTasks, reopenTask, type ApiError, type ClosedTask, type TaskRow } from './api';
import { t } from './i18n';
import { openSource, update } from './store';

const UNDO_MS = 5000;

// Sidebar count: open tasks the panel has not shown yet (new or updated).
export function unseenCount(rows: TaskRow[] | undefined): number {
  return (rows ?? []).filter((r) => r.badge === 'new' || r.badge === 'updated').length;
}

// After a click on "close": the row leaves the open list and heads the recently closed, once.
export function closeLocally(rows: TaskRow[], closed: ClosedTask[], row: TaskRow): { rows: TaskRow[]; closed: ClosedTask[] } {
  return {
    rows: rows.filter((r) => r.id !== row.id),
    closed: [{ id: row.id, text: row.text, closed_at: null, reason: null }, ...closed.filter((c) => c.id !== row.id)],
  };
}

export function TasksView() {
  const [rows, setRows] = useState<TaskRow[] | null>(null);
  const [closed, setClosed] = useState<ClosedTask[]>([]);
  const [error, setError] = useState('');
  const [undo, setUndo] = useState<TaskRow | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => {
    getTasks(true)
      .then((r) => {
        setRows(r.tasks);
        setClosed(r.closed_recent);
        update({ taskCount: 0 });
      })
      .catch((e) => setError((e as ApiError).text ?? 'error'));
    return () => clearTimeout(timer.current);
  }, []);

  const close = async (row: TaskRow) => {
    try {
      await closeTask(row.id);
      setRows((rs) => closeLocally(rs ?? [], [], row).rows);
      setClosed((cs) => closeLocally([], cs, row).closed);
      setUndo(row);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setUndo(null), UNDO_MS);
    } catch (e) {
      setError((e as ApiError).text ?? 'error');
    }
  };

  const revert = async () => {
    const row = undo;
    if (!row) return;
    clearTimeout(timer.current);
    setUndo(null);
    try {
      await reopenTask(row.id);
      const r = await getTasks(false);
      setRows(r.tasks);
      setClosed((cs) => cs.filter((c) => c.id !== row.id));
    } catch (e) {
      setError((e as ApiError).text ?? 'error');
    }
  };

  const setNotes = (id: string, notes: TaskRow['notes']) =>
    setRows((rs) => (rs ?? []).map((r) => (r.id === id ? { ...r, notes } : r)));

  return (
    <section class="tasks-view" aria-labelledby="tasks-head">
      <h1 id="tasks-head">{t('tasks_open_head')}</h1>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {rows && rows.length === 0 && <p class="muted">{t('tasks_none')}</p>}
      <ul class="tp-rows">
        {(rows ?? []).map((r) => (
          <TaskItem key={r.id} row={r} onClose={() => void close(r)} onNotes={(n) => setNotes(r.id, n)} />
        ))}
      </ul>
      {undo && (
        <div class="toast task-undo" role="status">
          {t('task_closed_undo', { text: undo.text })}{' '}
          <button class="btn btn-small" onClick={() => void revert()}>
            {t('undo')}
          </button>
        </div>
      )}
      {closed.length > 0 && (
        <>
          <h2>{t('tasks_closed_head')}</h2>
          <ul class="tp-closed">
            {closed.map((c) => (
              <li key={c.id}>
                <s>{c.text}</s>
                {c.closed_at && <span class="muted small"> · {c.closed_at}</span>}
                {c.reason && <span class="muted small"> · {c.reason}</span>}
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

export function TaskItem({ row, onClose, onNotes }: { row: TaskRow; onClose: () => void; onNotes: (n: TaskRow['notes']) => void }) {
  const [draft, setDraft] = useState('');
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState('');
  const src = [row.source.chat, row.source.who, row.source.when].filter(Boolean).join(' · ');
  const send = async () => {
    if (!draft.trim()) return;
    setBusy(true);
    try {
      const r = await commentTask(row.id, draft);
      onNotes(r.notes);
      setDraft('');
      setFailed('');
    } catch (e) {
      setFailed((e as ApiError).text ?? 'error');
    } finally {
      setBusy(false);
    }
  };
  return (
    <li class={'tp-row' + (row.overdue ? ' overdue' : '')} data-task={row.id}>
      <div class="tp-head">
        <span class="tp-text">{row.text}</span>
        {row.badge && <span class={'pill pill-' + row.badge}>{t(row.badge === 'new' ? 'task_new' : 'task_updated')}</span>}
        <button class="btn btn-small" onClick={onClose}>
          {t('task_close')}
        </button>
      </div>
      <div class="tp-meta muted small">
        {row.overdue && <span class="tp-overdue">⚠ {t('task_overdue')} · </span>}
        {row.due && <span>{t('task_due', { date: row.due })} · </span>}
        <span>{t('task_age', { n: row.age_days })}</span>
        {row.links > 0 && <span> · {t('task_links', { n: row.links })}</span>}
        {src &&
          (row.source.ref ? (
            <>
              {' · '}
              <a href="#" onClick={(e) => { e.preventDefault(); void openSource(t('task_source'), 0, row.source.ref ?? null, null); }}>
                {src}
              </a>
            </>
          ) : (
            <span> · {src}</span>
          ))}
      </div>
      {row.notes.length > 0 && (
        <ul class="tp-notes small">
          {row.notes.map((n, i) => (
            <li key={i}>
              <span class="muted">{n.when}</span> {n.text}
            </li>
          ))}
        </ul>
      )}
      <form
        class="tp-comment"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <input
          type="text"
          value={draft}
          maxLength={500}
          placeholder={t('task_comment_ph')}
          aria-label={t('task_comment_ph')}
          onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
        />
        <button class="btn btn-small" type="submit" disabled={busy || !draft.trim()}>
          {t('task_comment_send')}
        </button>
      </form>
      {failed && (
        <p class="error small" role="alert">
          {failed}
        </p>
      )}
    </li>
  );
}
