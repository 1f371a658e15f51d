// The conversation: messages, the live answer, the message box, the questions and the busy banner.
import { EmployeeCard, HireOfferCard, JoinedFaces } from './team';
import type { HireOffer } from './api';
import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { post, withToken, type Message } from './api';
import { fmtDateTime, fmtTime, t } from './i18n';
import { IconAlert, IconCheck, IconChevron, IconCopy, IconMenu, IconSend, IconStop } from './icons';
import { stripCites } from './markdown';
import { Markdown } from './render';
import { ListenBar } from './listen';
import {
  answerYesNo,
  currentAsk,
  navigate,
  openSource,
  send,
  sendAnswer,
  stop,
  update,
  useStore,
  type Store,
  type TurnExtras,
} from './store';
import { cutNoteKey, splitQuestion, tasksAnswer, type ConfirmAsk, type LiveTurn } from './turn';
import { WatchCards } from './watch';

export function ChatView() {
  const s = useStore();
  const listRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const live = s.live && (s.live.convId === s.convId || (!s.live.done && s.live.convId === null && s.convId === null)) ? s.live : null;
  const running = !!s.live && !s.live.done;
  const followed = !live && !!s.following && s.following === s.convId;
  const title = s.conv?.title || (live ? live.userText.slice(0, 60) : '') || t('new_chat');

  // Follow the answer while the reader is at the bottom; leave the scroll alone otherwise.
  const onScroll = () => {
    const el = listRef.current;
    if (el) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
  };
  useLayoutEffect(() => {
    const el = listRef.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });
  useEffect(() => {
    stick.current = true;
  }, [s.convId]);

  const messages = s.conv?.messages ?? [];
  // While a turn of this conversation runs, its user message may already be in the saved copy.
  const shown = live && messages.length && messages[messages.length - 1].role === 'user' && messages[messages.length - 1].text === live.userText ? messages.slice(0, -1) : messages;
  const empty = !shown.length && !live && !s.convLoading && !s.convError;

  return (
    <section class="chat" aria-label={title}>
      <header class="topbar">
        <button class="icon-btn only-narrow" aria-label={t('menu')} onClick={() => update({ drawer: true })}>
          <IconMenu />
        </button>
        <h1 class="topbar-title" title={title}>
          {title}
        </h1>
        {(running || followed) && <span class="pill pill-live" role="status">{t('working')}</span>}
      </header>
      <BusyBanner s={s} />
      <WatchCards />
      <div class="messages" ref={listRef} onScroll={onScroll} aria-live="off">
        <div class="messages-inner">
          {s.convLoading && !s.conv && <div class="muted center pad">{t('loading')}</div>}
          {s.convError && (
            <div class="notice notice-error">
              <IconAlert />
              <span>{s.convError === 'not_found' ? t('conv_not_found') : s.convError}</span>
            </div>
          )}
          {empty && <EmptyChat />}
          {shown.map((m, i) =>
            m.role === 'user' ? (
              <UserMessage key={`${s.conv!.id}:${i}`} text={m.text} ts={m.ts} />
            ) : (
              <AssistantMessage
                key={`${s.conv!.id}:${i}`}
                msg={m}
                convId={s.conv!.id}
                extras={s.extras[`${s.conv!.id}:${i}`]}
                active={s.panel?.label ?? null}
              />
            ),
          )}
          {live && (
            <>
              <UserMessage text={live.userText} ts={live.userTs} />
              <LiveAnswer turn={live} active={s.panel?.label ?? null} />
            </>
          )}
          {followed && (
            <article class="msg msg-assistant streaming followed" aria-busy="true">
              <Avatar />
              <div class="msg-body">
                <Progress lines={[]} running={true} />
              </div>
            </article>
          )}
        </div>
      </div>
      <Composer s={s} running={running} />
      <ConfirmHost s={s} />
    </section>
  );
}

function EmptyChat() {
  const sugg = [t('sugg_digest'), t('sugg_waiting'), t('sugg_week')];
  return (
    <div class="empty">
      <img class="empty-logo" src="/avatars/tavi.svg" alt="" width={56} height={56} />
      <h2>{t('empty_title')}</h2>
      <p class="muted">{t('empty_sub')}</p>
      <div class="suggestions">
        {sugg.map((x) => (
          <button key={x} class="chip-btn" onClick={() => void send(x)}>
            {x}
          </button>
        ))}
      </div>
    </div>
  );
}

function UserMessage({ text, ts }: { text: string; ts: number }) {
  return (
    <div class="msg msg-user">
      <div class="bubble">{text}</div>
      <time class="msg-time" dateTime={new Date(ts * 1000).toISOString()}>
        {fmtTime(ts)}
      </time>
    </div>
  );
}

function Avatar() {
  return <img class="avatar" src="/avatars/tavi.svg" alt="" width={28} height={28} />;
}

function CopyButton({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  return (
    <button
      class="icon-btn small"
      aria-label={done ? t('copied') : t('copy')}
      title={done ? t('copied') : t('copy')}
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(stripCites(text));
          setDone(true);
          setTimeout(() => setDone(false), 1500);
        } catch {
          /* clipboard refused */
        }
      }}
    >
      {done ? <IconCheck size={16} /> : <IconCopy size={16} />}
    </button>
  );
}

// "The answer is incomplete": a report with the question and the tools the assistant used (the
// server strips message contents) goes to the back-end's log of misses.
function FeedbackButton({ convId, text }: { convId: string; text: string }) {
  const [state, setState] = useState<'idle' | 'open' | 'sending' | 'sent' | 'failed'>('idle');
  const [comment, setComment] = useState('');
  if (state === 'sent') return <span class="muted small" role="status">{t('feedback_sent')}</span>;
  if (state === 'idle')
    return (
      <button class="link-btn small" onClick={() => setState('open')}>
        {t('feedback_incomplete')}
      </button>
    );
  const send = async () => {
    setState('sending');
    try {
      await post('/api/feedback', { conversation_id: convId, answer_head: text.slice(0, 120), comment: comment.slice(0, 500) });
      setState('sent');
    } catch {
      setState('failed');
    }
  };
  return (
    <form
      class="feedback"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <input
        class="input small"
        value={comment}
        maxLength={500}
        placeholder={t('feedback_comment')}
        aria-label={t('feedback_comment')}
        onInput={(e) => setComment((e.target as HTMLInputElement).value)}
      />
      <button class="btn btn-quiet small" type="submit" disabled={state === 'sending'}>
        {t('feedback_send')}
      </button>
      {state === 'failed' && <span class="muted small" role="alert">{t('feedback_failed')}</span>}
    </form>
  );
}

function Progress({ lines, running }: { lines: string[]; running: boolean }) {
  const [open, setOpen] = useState(false);
  if (!lines.length && !running) return null;
  const last = lines[lines.length - 1] ?? t('working');
  if (running) {
    return (
      <div class="progress" role="status" aria-live="polite">
        <span class="spinner" aria-hidden="true" />
        <span class="progress-line">{last}</span>
      </div>
    );
  }
  return (
    <div class="progress done">
      <button class="link-btn progress-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <IconChevron size={14} class={open ? 'rot90' : ''} />
        {t('progress')} · {lines.length}
      </button>
      {open && (
        <ol class="progress-log">
          {lines.map((l, i) => (
            <li key={i}>{l}</li>
          ))}
        </ol>
      )}
    </div>
  );
}

function Blocks({ blocks }: { blocks: unknown[] }) {
  const out: JSX.Element[] = [];
  blocks.forEach((p, k) => {
    const payload = (p ?? {}) as { blocks?: unknown[]; employee?: string; name?: string; text?: string };
    if (payload.employee) {
      // An employee's answer: its own card with its tables and charts.
      out.push(<EmployeeCard key={`e${k}`} payload={payload} />);
      return;
    }
    for (const b of payload.blocks ?? []) {
      const blk = (b ?? {}) as { type?: string; items?: { url?: string; name?: string }[] };
      if (blk.type === 'images') {
        out.push(
          <div key={`i${k}`} class="images" aria-label={t('images')}>
            {(blk.items ?? [])
              .filter((it) => typeof it.url === 'string' && it.url.startsWith('/api/media?'))
              .map((it, j) => (
                <a key={j} href={withToken(it.url!)} target="_blank" rel="noopener noreferrer" class="image-tile">
                  <img src={withToken(it.url!)} alt={it.name ?? ''} loading="lazy" />
                </a>
              ))}
          </div>,
        );
      }
    }
  });
  return <>{out}</>;
}

function Answered({ asks }: { asks: ConfirmAsk[] }) {
  const done = asks.filter((a) => a.answer);
  if (!done.length) return null;
  return (
    <ul class="answered">
      {done.map((a) => (
        <li key={a.id} class={a.answer === 'no' || a.answer === 'expired' ? 'neg' : 'pos'}>
          {a.answer === 'expired'
            ? t('confirm_expired')
            : typeof a.answer === 'object'
              ? t('tasks_answered', { added: a.answer.added, declined: a.answer.declined })
              : a.answer === 'yes'
                ? t('answered_yes')
                : t('answered_no')}
          {a.kind === 'yesno' && a.question ? <span class="muted"> — {splitQuestion(a.question).head}</span> : null}
        </li>
      ))}
    </ul>
  );
}

function AssistantMessage({ msg, convId, extras, active }: { msg: Message; convId: string; extras?: TurnExtras; active: string | null }) {
  const refs = msg.cites ?? {};
  return (
    <article class="msg msg-assistant">
      <Avatar />
      <div class="msg-body">
        {extras && <Progress lines={extras.statuses} running={false} />}
        {msg.viz && <Blocks blocks={msg.viz} />}
        <Markdown text={msg.text} refs={refs} active={active} onCite={(label, n) => void openSource(label, n, refs[label] ?? null, convId)} />
        {extras && <Answered asks={extras.confirms} />}
        {msg.incomplete && <div class="note cut-note">{t(cutNoteKey(msg.incomplete))}</div>}
        {extras?.stopped && <div class="note">{t('stopped_note')}</div>}
        {(!!msg.digest || !!msg.audio) && <ListenBar convId={convId} msg={msg} />}
        {extras?.hireOffer != null && <HireOfferCard offer={extras.hireOffer as HireOffer} />}
        <div class="msg-tools">
          <time class="msg-time" dateTime={new Date(msg.ts * 1000).toISOString()} title={fmtDateTime(msg.ts)}>
            {fmtTime(msg.ts)}
          </time>
          <CopyButton text={msg.text} />
          <FeedbackButton convId={convId} text={msg.text} />
        </div>
      </div>
    </article>
  );
}

// The answer as it streams. Rendering is throttled to one paint per frame so a fast stream does
// not redo the Markdown for every piece.
function LiveAnswer({ turn, active }: { turn: LiveTurn; active: string | null }) {
  const [text, setText] = useState(turn.answer);
  useEffect(() => {
    if (text === turn.answer) return;
    const id = requestAnimationFrame(() => setText(turn.answer));
    return () => cancelAnimationFrame(id);
  }, [turn.answer]);
  const running = !turn.done;
  const err = turn.error;
  return (
    <article class={'msg msg-assistant' + (running ? ' streaming' : '')} aria-busy={running}>
      <Avatar />
      <div class="msg-body">
        <Progress lines={turn.statuses} running={running && !text} />
        {turn.joined && <JoinedFaces joined={turn.joined} running={running} />}
        {turn.blocks.length > 0 && <Blocks blocks={turn.blocks} />}
        {text && (
          <Markdown
            text={text}
            active={active}
            onCite={(label, n) => void openSource(label, n, null, turn.convId)}
          />
        )}
        <Answered asks={turn.confirms} />
        {turn.incomplete && turn.done && !err && <div class="note cut-note">{t(cutNoteKey(turn.incomplete))}</div>}
        {turn.stopping && turn.done && !err && <div class="note">{t('stopped_note')}</div>}
        {err && <TurnError error={err} />}
        {turn.hireOffer != null && <HireOfferCard offer={turn.hireOffer as HireOffer} />}
      </div>
    </article>
  );
}

function TurnError({ error }: { error: string }) {
  if (error.startsWith('access:')) {
    return (
      <div class="notice notice-error" role="alert">
        <IconAlert />
        <div>
          <div>{t('err_access', { detail: error.slice(7) })}</div>
          <button class="link-btn" onClick={() => navigate('settings')}>
            {t('open_access')}
          </button>
        </div>
      </div>
    );
  }
  const text = error === 'network' ? t('err_network') : error;
  const colon = text.indexOf(': ');
  const type = error !== 'network' && colon > 0 && colon < 40 && !text.slice(0, colon).includes(' ') ? text.slice(0, colon) : '';
  return (
    <div class="notice notice-error" role="alert">
      <IconAlert />
      <div>
        <div class="notice-title">{t('error_title')}</div>
        <div class="notice-text">{type ? text.slice(colon + 2) : text}</div>
        {type && <code class="err-type">{type}</code>}
      </div>
    </div>
  );
}

function BusyBanner({ s }: { s: Store }) {
  const ownRunning = !!s.live && !s.live.done;
  const info = s.busy ?? (!ownRunning && s.state?.busy ? s.state.busy_info ?? null : null);
  if (!info || ownRunning) return null;
  const via = ({ mac: t('busy_via_mac'), phone: t('busy_via_phone'), schedule: t('busy_via_schedule'), voice: t('busy_via_voice') } as Record<string, string>)[info.via] ?? info.via;
  return (
    <div class="banner" role="status">
      <span class="spinner" aria-hidden="true" />
      <div class="banner-text">
        <strong>{t('busy_title')}</strong>{' '}
        <span>{t('busy_text', { title: info.title || t('busy_untitled'), via, time: fmtTime(info.since) })}</span>
      </div>
      {info.conversation_id && info.conversation_id !== s.convId && (
        <button class="btn btn-quiet" onClick={() => navigate('chat', info.conversation_id)}>
          {t('busy_open')}
        </button>
      )}
      <button class="icon-btn small" aria-label={t('close')} onClick={() => update({ busy: null })}>
        ×
      </button>
    </div>
  );
}

function Composer({ s, running }: { s: Store; running: boolean }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const [text, setText] = useState(s.draft);
  useEffect(() => {
    if (s.draft) setText(s.draft);
  }, [s.draft]);
  useEffect(() => {
    // on touch screens focusing would pop the keyboard up at every switch
    if (!window.matchMedia?.('(pointer: coarse)').matches) ref.current?.focus();
  }, [s.convId]);
  // grow with the text up to a limit; the list above shrinks instead of jumping
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = Math.min(el.scrollHeight, 200) + 'px';
  }, [text]);
  const submit = () => {
    if (running || !text.trim()) return;
    const v = text;
    setText('');
    update({ draft: '' });
    void send(v);
  };
  return (
    <form
      class="composer"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <div class="composer-box">
        <textarea
          ref={ref}
          rows={1}
          value={text}
          aria-label={t('composer_placeholder')}
          placeholder={t('composer_placeholder')}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              submit();
            }
          }}
        />
        {running ? (
          <button type="button" class="send-btn stop" aria-label={t('stop')} title={`${t('stop')} (Esc)`} onClick={() => void stop()} disabled={s.live?.stopping}>
            <IconStop />
          </button>
        ) : (
          <button type="submit" class="send-btn" aria-label={t('send')} title={t('send')} disabled={!text.trim()}>
            <IconSend />
          </button>
        )}
      </div>
      <div class="composer-hint muted">{running ? t('composer_hint_stop') : t('composer_hint')}</div>
    </form>
  );
}

// ---- questions ----

function ConfirmHost({ s }: { s: Store }) {
  const ask = currentAsk(s);
  if (!ask) return null;
  return ask.kind === 'tasks' ? <TasksDialog key={ask.id} ask={ask} /> : <YesNoDialog key={ask.id} ask={ask} />;
}

function useDialogFocus(ref: { current: HTMLElement | null }) {
  useEffect(() => {
    const prev = document.activeElement as HTMLElement | null;
    const el = ref.current;
    el?.querySelector<HTMLElement>('[data-autofocus]')?.focus();
    const trap = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !el) return;
      const f = [...el.querySelectorAll<HTMLElement>('button, input, textarea, [tabindex]:not([tabindex="-1"])')].filter((x) => !x.hasAttribute('disabled'));
      if (!f.length) return;
      const first = f[0];
      const last = f[f.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', trap);
    return () => {
      document.removeEventListener('keydown', trap);
      prev?.focus?.();
    };
  }, []);
}

function YesNoDialog({ ask }: { ask: ConfirmAsk }) {
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  useDialogFocus(ref);
  const { head, body } = splitQuestion(ask.question ?? '');
  const answer = async (ok: boolean) => {
    setBusy(true);
    await answerYesNo(ask, ok);
  };
  return (
    <div class="overlay">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="ask-head" ref={ref} data-dialog="confirm">
        <div class="dialog-kicker">{t('confirm_title')}</div>
        <h2 id="ask-head" class="dialog-title">
          {head}
        </h2>
        {body && <div class="quote-text">{body}</div>}
        <div class="dialog-actions">
          <button class="btn btn-quiet" disabled={busy} onClick={() => void answer(false)}>
            {t('no')}
          </button>
          <button class="btn btn-primary" disabled={busy} data-autofocus onClick={() => void answer(true)}>
            {t('yes')}
          </button>
        </div>
      </div>
    </div>
  );
}

function TasksDialog({ ask }: { ask: ConfirmAsk }) {
  const items = ask.items ?? [];
  const ref = useRef<HTMLDivElement>(null);
  const [sel, setSel] = useState<Set<number>>(() => new Set(items.map((_, i) => i)));
  const [comments, setComments] = useState<Record<number, string>>({});
  const [reasons, setReasons] = useState<Record<number, string>>({});
  const [busy, setBusy] = useState(false);
  useDialogFocus(ref);
  const submit = async (all: boolean) => {
    setBusy(true);
    const chosen = all ? new Set<number>() : sel;
    const body = tasksAnswer(ask.id, items.length, chosen, comments, reasons);
    await sendAnswer(ask.id, body, { added: chosen.size, declined: items.length - chosen.size });
  };
  return (
    <div class="overlay">
      <div class="dialog dialog-wide" role="dialog" aria-modal="true" aria-labelledby="tasks-head" ref={ref} data-dialog="tasks">
        <div class="dialog-kicker">{t('confirm_title')}</div>
        <h2 id="tasks-head" class="dialog-title">
          {t('tasks_title')}
        </h2>
        <p class="muted small">{t('tasks_hint')}</p>
        <ul class="task-list">
          {items.map((it, i) => {
            const on = sel.has(i);
            return (
              <li key={i} class={on ? 'on' : 'off'}>
                <label class="task-row">
                  <input
                    type="checkbox"
                    checked={on}
                    data-autofocus={i === 0 ? true : undefined}
                    onChange={() => {
                      const n = new Set(sel);
                      if (on) n.delete(i);
                      else n.add(i);
                      setSel(n);
                    }}
                  />
                  <span class="task-text">{it.text}</span>
                  {it.due && <span class="pill">{t('task_due', { date: it.due })}</span>}
                </label>
                {on ? (
                  <input
                    class="input small"
                    placeholder={t('task_comment')}
                    aria-label={`${t('task_comment')}: ${it.text}`}
                    value={comments[i] ?? ''}
                    onInput={(e) => setComments({ ...comments, [i]: (e.target as HTMLInputElement).value })}
                  />
                ) : (
                  <input
                    class="input small"
                    placeholder={t('task_reason')}
                    aria-label={`${t('task_reason')}: ${it.text}`}
                    value={reasons[i] ?? ''}
                    onInput={(e) => setReasons({ ...reasons, [i]: (e.target as HTMLInputElement).value })}
                  />
                )}
              </li>
            );
          })}
        </ul>
        <div class="dialog-actions">
          <button class="btn btn-quiet" disabled={busy} onClick={() => void submit(true)}>
            {t('tasks_decline_all')}
          </button>
          <button class="btn btn-primary" disabled={busy || sel.size === 0} onClick={() => void submit(false)}>
            {t('tasks_add')}
          </button>
        </div>
      </div>
    </div>
  );
}
