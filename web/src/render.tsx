// Markdown tree to elements. Text is always a text node and links carry only addresses that
// safeHref let through, so an answer cannot inject markup into the page.
import type { ComponentChildren } from 'preact';
import { citeOrder, parseBlocks, type Block, type Inline } from './markdown';
import { t } from './i18n';

export interface CiteCtx {
  // chip number per label, in order of first appearance in the message
  order: string[];
  refs?: Record<string, string>;
  onCite?: (label: string, n: number) => void;
  active?: string | null;
}

export function CiteChip({ label, ctx }: { label: string; ctx: CiteCtx }) {
  const n = ctx.order.indexOf(label) + 1;
  const ref = ctx.refs?.[label];
  const name = t('cite_chip', { n });
  return (
    <button
      type="button"
      class={'cite' + (ctx.active === label ? ' cite-active' : '')}
      data-cite={label}
      title={ref ? `${name} · ${ref}` : name}
      aria-label={name}
      onClick={(e) => {
        e.preventDefault();
        ctx.onCite?.(label, n);
      }}
    >
      {n}
    </button>
  );
}

function inlines(xs: Inline[], ctx: CiteCtx): ComponentChildren[] {
  return xs.map((x, k) => {
    switch (x.t) {
      case 'text':
        return x.v;
      case 'br':
        return <br key={k} />;
      case 'b':
        return <strong key={k}>{inlines(x.c, ctx)}</strong>;
      case 'i':
        return <em key={k}>{inlines(x.c, ctx)}</em>;
      case 's':
        return <del key={k}>{inlines(x.c, ctx)}</del>;
      case 'code':
        return <code key={k}>{x.v}</code>;
      case 'a':
        return (
          <a key={k} href={x.href} target="_blank" rel="noopener noreferrer nofollow">
            {inlines(x.c, ctx)}
          </a>
        );
      case 'cite':
        return <CiteChip key={k} label={x.label} ctx={ctx} />;
    }
  });
}

function blocks(bs: Block[], ctx: CiteCtx, tight = false): ComponentChildren[] {
  return bs.map((b, k) => {
    switch (b.t) {
      case 'p':
        return tight ? <span key={k}>{inlines(b.c, ctx)}</span> : <p key={k}>{inlines(b.c, ctx)}</p>;
      case 'h': {
        // headings inside an answer stay modest: h1/h2 -> h3, h3 -> h4, the rest -> h5
        const level = b.level <= 2 ? 3 : b.level === 3 ? 4 : 5;
        const Tag = `h${level}` as 'h3' | 'h4' | 'h5';
        return <Tag key={k}>{inlines(b.c, ctx)}</Tag>;
      }
      case 'list': {
        const items = b.items.map((it, j) => {
          const single = it.length === 1 && it[0].t === 'p';
          return <li key={j}>{blocks(it, ctx, single)}</li>;
        });
        return b.ordered ? (
          <ol key={k} start={b.start !== 1 ? b.start : undefined}>
            {items}
          </ol>
        ) : (
          <ul key={k}>{items}</ul>
        );
      }
      case 'code':
        return (
          <pre key={k} class="code" data-lang={b.lang || undefined}>
            <code>{b.text}</code>
          </pre>
        );
      case 'quote':
        return <blockquote key={k}>{blocks(b.c, ctx)}</blockquote>;
      case 'hr':
        return <hr key={k} />;
      case 'table':
        return (
          <div key={k} class="table-wrap">
            <table>
              <thead>
                <tr>
                  {b.head.map((c, j) => (
                    <th key={j} style={b.align[j] ? { textAlign: b.align[j]! } : undefined}>
                      {inlines(c, ctx)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {b.rows.map((r, i) => (
                  <tr key={i}>
                    {r.map((c, j) => (
                      <td key={j} style={b.align[j] ? { textAlign: b.align[j]! } : undefined}>
                        {inlines(c, ctx)}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        );
    }
  });
}

export function Markdown({
  text,
  refs,
  onCite,
  active,
}: {
  text: string;
  refs?: Record<string, string>;
  onCite?: (label: string, n: number) => void;
  active?: string | null;
}) {
  const tree = parseBlocks(text);
  const ctx: CiteCtx = { order: citeOrder(tree), refs, onCite, active };
  return <div class="md">{blocks(tree, ctx)}</div>;
}
