import { describe, expect, it } from 'vitest';
import { render } from 'preact-render-to-string';
import { h } from 'preact';
import { citeOrder, parseBlocks, parseInline, safeHref, stripCites } from './markdown';
import { Markdown } from './render';

const html = (text: string, refs?: Record<string, string>) => render(h(Markdown, { text, refs }));

describe('Markdown sanitising', () => {
  const hostile: [string, string][] = [
    ['<script>alert(1)</script>', '<script'],
    ['<img src=x onerror="alert(1)">', '<img'],
    ['Text <iframe src="https://x"></iframe>', '<iframe'],
    ['[click](javascript:alert(1))', 'javascript:'],
    ['[click](JaVaScRiPt:alert(1))', 'javascript:'],
    ['[click](java\tscript:alert(1))', 'script:'],
    ['[x](data:text/html;base64,PHNjcmlwdD4=)', 'data:'],
    ['[x](vbscript:msgbox)', 'vbscript:'],
    ['![pic](https://tracker.example/p.png)', '<img'],
    ['**<b onmouseover=alert(1)>bold</b>**', '<b '],
    ['| a | b |\n|---|---|\n| <svg onload=alert(1)> | 2 |', '<svg'],
    ['```html\n<script>x</script>\n```', '<script'],
    ['[x](//evil.example/a)', 'evil.example/a"'],
  ];
  it.each(hostile)('renders %j without live markup', (src, bad) => {
    const out = html(src).toLowerCase();
    expect(out).not.toContain(bad.toLowerCase());
  });

  it('keeps raw HTML visible as text', () => {
    expect(html('a <b>x</b>')).toContain('a &lt;b>x&lt;/b>');
  });

  it.each([
    ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080/'],
    ['mailto:ann@example.com', 'mailto:ann@example.com'],
    ['<https://example.com>', 'https://example.com'],
    ['javascript:alert(1)', null],
    ['/relative/path', null],
    ['https://', null],
    ['ftp://example.com', null],
    ['https://exa mple.com', null],
  ])('safeHref(%j) = %j', (raw, want) => {
    expect(safeHref(raw)).toBe(want);
  });

  it('links carry rel=noopener and open outside the page', () => {
    const out = html('see [docs](https://example.com/docs) or https://example.org/x.');
    expect(out).toContain('href="https://example.com/docs"');
    expect(out).toContain('href="https://example.org/x"'); // the full stop stays outside
    expect(out).toMatch(/rel="noopener noreferrer nofollow"/);
  });
});

describe('Markdown structure', () => {
  it('reads the usual answer shapes', () => {
    const src = [
      '## Нужно сделать сегодня',
      '',
      '1. **Анна** ждёт ответ про _смету_ [[c3]]',
      '2. Созвон в 15:00 — `zoom`',
      '   - подготовить ~~слайды~~ цифры',
      '',
      '> цитата',
      '',
      '---',
      '',
      '| Кто | Сумма |',
      '|:--|--:|',
      '| Иван | 1 200 ₽ |',
    ].join('\n');
    const tree = parseBlocks(src);
    expect(tree.map((b) => b.t)).toEqual(['h', 'list', 'quote', 'hr', 'table']);
    const list = tree[1];
    expect(list.t === 'list' && list.ordered && list.items.length).toBe(2);
    const second = list.t === 'list' ? list.items[1] : [];
    expect(second.map((b) => b.t)).toEqual(['p', 'list']);
    const table = tree[4];
    expect(table.t === 'table' && table.align).toEqual(['left', 'right']);
    const out = html(src);
    expect(out).toContain('<h3>');
    expect(out).toContain('<strong>Анна</strong>');
    expect(out).toContain('<em>смету</em>');
    expect(out).toContain('<del>слайды</del>');
    expect(out).toContain('<code>zoom</code>');
  });

  it('does not treat snake_case or lone stars as emphasis', () => {
    expect(parseInline('send_message and fetch_messages')).toEqual([{ t: 'text', v: 'send_message and fetch_messages' }]);
    expect(parseInline('2 * 3 * 4')).toEqual([{ t: 'text', v: '2 * 3 * 4' }]);
  });

  it('shows an unfinished construct while it streams in', () => {
    expect(parseBlocks('```\npartial code')).toEqual([{ t: 'code', lang: '', text: 'partial code' }]);
    expect(html('**bold so fa')).toContain('**bold so fa');
  });

  it('keeps single line breaks inside a paragraph', () => {
    expect(html('one\ntwo')).toContain('one<br/>two');
  });
});

describe('citations', () => {
  it('turns [[cN]] into numbered chips in order of first appearance', () => {
    const src = 'Срок — пятница [[c7]], сумма 40 000 [[c2]][[c7]]; см. также [[c3, c2]].';
    const tree = parseBlocks(src);
    expect(citeOrder(tree)).toEqual(['c7', 'c2', 'c3']);
    const out = html(src, { c7: 'whatsapp:79990000001@s.whatsapp.net:ABC', c2: 'mail:AAMk:1' });
    const chips = [...out.matchAll(/data-cite="(c\d+)"[^>]*>(\d+)</g)].map((m) => [m[1], m[2]]);
    expect(chips).toEqual([
      ['c7', '1'],
      ['c2', '2'],
      ['c7', '1'],
      ['c3', '3'],
      ['c2', '2'],
    ]);
    expect(out).toContain('whatsapp:79990000001@s.whatsapp.net:ABC'); // the reference in the title
  });

  it('leaves look-alikes and code alone', () => {
    expect(citeOrder(parseBlocks('[[x1]] [[c]] [c1] `[[c5]]`'))).toEqual([]);
    expect(html('`[[c5]]`')).toContain('<code>[[c5]]</code>');
  });

  it('finds chips inside lists, tables and emphasis', () => {
    const tree = parseBlocks('- **a [[c1]]**\n\n| x |\n|---|\n| [[c2]] |');
    expect(citeOrder(tree)).toEqual(['c1', 'c2']);
  });

  it('strips marks for copying', () => {
    expect(stripCites('Да [[c1]], нет [[c2, c3]].')).toBe('Да, нет.');
  });
});
