// The side panel with the cited message and its neighbours.
import { useEffect, useRef } from 'preact/hooks';
import { fmtDateTime, t } from './i18n';
import { IconClose, IconExternal } from './icons';
import { update, useStore } from './store';

export function SourcePanel() {
  const s = useStore();
  const p = s.panel;
  const ref = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!p || p.loading) return;
    ref.current?.querySelector<HTMLElement>('.line.cited')?.scrollIntoView({ block: 'center' });
  }, [p?.label, p?.loading]);
  useEffect(() => {
    if (p) ref.current?.querySelector<HTMLElement>('.panel-close')?.focus();
  }, [p?.label]);
  if (!p) return null;
  const chat = p.lines?.find((l) => l.cited)?.chat ?? p.lines?.[0]?.chat ?? '';
  const cited = p.lines?.find((l) => l.cited);
  return (
    <aside class="panel" aria-label={t('source_title')} ref={ref}>
      <header class="panel-head">
        {chat ? (
          <div>
            <div class="panel-kicker">{t('cite_chip', { n: p.n })}</div>
            <h2 class="panel-title">{chat}</h2>
          </div>
        ) : (
          <h2 class="panel-title">{t('cite_chip', { n: p.n })}</h2>
        )}
        <button class="icon-btn panel-close" aria-label={t('close')} onClick={() => update({ panel: null })}>
          <IconClose />
        </button>
      </header>
      <div class="panel-body">
        {p.loading && <div class="muted pad">{t('loading')}</div>}
        {p.error && (
          <div class="pad">
            <p class="muted">{t('source_unavailable')}</p>
            <code class="ref" data-ref>
              {p.ref ?? p.label}
            </code>
          </div>
        )}
        {p.lines?.map((l, i) => (
          <div key={i} class={'line' + (l.cited ? ' cited' : '') + (l.is_me ? ' me' : '')} aria-current={l.cited ? 'true' : undefined}>
            <div class="line-head">
              <span class="line-sender">{l.is_me ? t('you') : l.sender}</span>
              <time class="line-time">{fmtDateTime(l.ts)}</time>
            </div>
            {l.reply_to && <div class="line-reply muted small">↩ {t('in_reply')}</div>}
            <div class="line-text">{l.text}</div>
          </div>
        ))}
        {cited?.link && /^(https?|tg|msteams|mailto|whatsapp):/i.test(cited.link) && (
          <a class="btn btn-quiet panel-link" href={cited.link} target="_blank" rel="noopener noreferrer">
            <IconExternal size={16} /> {t('open_in_app')}
          </a>
        )}
      </div>
    </aside>
  );
}
