// A small Markdown reader for the assistant's answers. It produces a tree of plain records that
// the page turns into elements itself (render.tsx), so nothing from the model or from a message
// ever reaches the page as HTML: a "<script>" in an answer is just text. Links keep only http,
// https and mailto addresses. Citation marks [[cN]] become their own nodes.
//
// Covered: paragraphs with line breaks, headings, bullet and numbered lists (nested by
// indentation), fenced code, block quotes, rules, pipe tables; inline bold, italic,
// strikethrough, code, links, bare http(s) addresses and citations. An unfinished construct
// (a fence or a ** still streaming in) reads as what it is so far.

export type Inline =
  | { t: 'text'; v: string }
  | { t: 'b' | 'i' | 's'; c: Inline[] }
  | { t: 'code'; v: string }
  | { t: 'a'; href: string; c: Inline[] }
  | { t: 'cite'; label: string }
  | { t: 'br' };

export type Align = 'left' | 'center' | 'right' | null;

export type Block =
  | { t: 'p'; c: Inline[] }
  | { t: 'h'; level: number; c: Inline[] }
  | { t: 'list'; ordered: boolean; start: number; items: Block[][] }
  | { t: 'code'; lang: string; text: string }
  | { t: 'quote'; c: Block[] }
  | { t: 'hr' }
  | { t: 'table'; align: Align[]; head: Inline[][]; rows: Inline[][][] };

// ---- links ----

// The address a link may carry, or null. Relative addresses and every scheme but http(s) and
// mailto are refused; control characters and spaces inside a scheme are not a way around it.
export function safeHref(raw: string): string | null {
  const url = raw.trim().replace(/^<(.*)>$/, '$1');
  if (!url) return null;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f\s]/.test(url)) return null;
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(url);
  if (!m) return null;
  const scheme = m[1].toLowerCase();
  if (scheme === 'http' || scheme === 'https') {
    return /^https?:\/\/[^/?#\s]+/i.test(url) ? url : null;
  }
  if (scheme === 'mailto') return url;
  return null;
}

// ---- inline ----

const CITE_RE = /^\[\[\s*(c\d+(?:\s*[,;]\s*c\d+)*)\s*\]\]/;
const URL_RE = /^https?:\/\/[^\s<>"'`]+/i;
const PUNCT = '!"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~';

function isAlnum(ch: string | undefined): boolean {
  return !!ch && /[\p{L}\p{N}]/u.test(ch);
}
function isSpace(ch: string | undefined): boolean {
  return ch === undefined || /\s/.test(ch);
}

// Finds the closing delimiter `d` for an opening at `from` (the first content character).
function findClose(s: string, d: string, from: number): number {
  const word = d[0] === '_';
  for (let i = from; i <= s.length - d.length; i++) {
    const ch = s[i];
    if (ch === '\\') {
      i++;
      continue;
    }
    if (ch === '`') {
      // skip code spans: their content is not markup
      const run = /^`+/.exec(s.slice(i))![0];
      const end = s.indexOf(run, i + run.length);
      if (end > 0) {
        i = end + run.length - 1;
        continue;
      }
    }
    if (s.startsWith(d, i) && i > from && !isSpace(s[i - 1])) {
      if (d.length === 1 && s[i + 1] === d) {
        // part of a "**" run: not our single delimiter
        i++;
        continue;
      }
      if (word && isAlnum(s[i + d.length])) continue;
      return i;
    }
  }
  return -1;
}

function pushText(out: Inline[], v: string): void {
  if (!v) return;
  const last = out[out.length - 1];
  if (last && last.t === 'text') last.v += v;
  else out.push({ t: 'text', v });
}

export function parseInline(s: string): Inline[] {
  const out: Inline[] = [];
  let i = 0;
  while (i < s.length) {
    const ch = s[i];
    const rest = s.slice(i);

    if (ch === '\\' && i + 1 < s.length && PUNCT.includes(s[i + 1])) {
      pushText(out, s[i + 1]);
      i += 2;
      continue;
    }
    if (ch === '\n') {
      out.push({ t: 'br' });
      i++;
      continue;
    }
    if (ch === '`') {
      const run = /^`+/.exec(rest)![0];
      const end = s.indexOf(run, i + run.length);
      if (end > 0) {
        let v = s.slice(i + run.length, end);
        if (v.length > 2 && v.startsWith(' ') && v.endsWith(' ')) v = v.slice(1, -1);
        out.push({ t: 'code', v });
        i = end + run.length;
        continue;
      }
      pushText(out, run);
      i += run.length;
      continue;
    }
    if (ch === '[') {
      const cm = CITE_RE.exec(rest);
      if (cm) {
        for (const label of cm[1].split(/\s*[,;]\s*/)) out.push({ t: 'cite', label });
        i += cm[0].length;
        continue;
      }
      const link = readLink(s, i);
      if (link) {
        const href = safeHref(link.url);
        const c = parseInline(link.text);
        if (href) out.push({ t: 'a', href, c });
        else out.push(...c); // an unsafe address keeps only its text
        i = link.end;
        continue;
      }
    }
    if (ch === '!' && s[i + 1] === '[') {
      // images are not loaded from answers: the alt text and its address stay as a link
      const link = readLink(s, i + 1);
      if (link) {
        const href = safeHref(link.url);
        const c = parseInline(link.text || link.url);
        if (href) out.push({ t: 'a', href, c });
        else out.push(...c);
        i = link.end;
        continue;
      }
    }
    if ((ch === 'h' || ch === 'H') && !isAlnum(s[i - 1])) {
      const um = URL_RE.exec(rest);
      if (um) {
        let url = um[0];
        // trailing punctuation belongs to the sentence; a ")" only when unbalanced
        for (;;) {
          const last = url[url.length - 1];
          if ('.,;:!?*_~'.includes(last)) url = url.slice(0, -1);
          else if (last === ')' && (url.match(/\(/g) || []).length < (url.match(/\)/g) || []).length) url = url.slice(0, -1);
          else break;
        }
        const href = safeHref(url);
        if (href) {
          out.push({ t: 'a', href, c: [{ t: 'text', v: url }] });
          i += url.length;
          continue;
        }
      }
    }
    if (ch === '*' || ch === '_' || ch === '~') {
      const dbl = s[i + 1] === ch;
      if (ch === '~' && !dbl) {
        pushText(out, ch);
        i++;
        continue;
      }
      const d = dbl ? ch + ch : ch;
      const canOpen = !isSpace(s[i + d.length]) && (ch !== '_' || !isAlnum(s[i - 1]));
      if (canOpen) {
        const close = findClose(s, d, i + d.length);
        if (close > 0) {
          const inner = parseInline(s.slice(i + d.length, close));
          out.push({ t: ch === '~' ? 's' : dbl ? 'b' : 'i', c: inner });
          i = close + d.length;
          continue;
        }
      }
      pushText(out, d);
      i += d.length;
      continue;
    }
    // plain run up to the next character that may start markup
    let j = i + 1;
    while (j < s.length && !'\\\n`[!*_~hH'.includes(s[j])) j++;
    pushText(out, s.slice(i, j));
    i = j;
  }
  return out;
}

// [text](url) starting at `at` (the "["), with nested brackets in the text and balanced
// parentheses in the address.
function readLink(s: string, at: number): { text: string; url: string; end: number } | null {
  let depth = 0;
  let i = at;
  for (; i < s.length; i++) {
    if (s[i] === '\\') {
      i++;
      continue;
    }
    if (s[i] === '[') depth++;
    else if (s[i] === ']' && --depth === 0) break;
    else if (s[i] === '\n' && s[i + 1] === '\n') return null;
  }
  if (i >= s.length || s[i + 1] !== '(') return null;
  const text = s.slice(at + 1, i);
  let j = i + 2;
  let par = 1;
  for (; j < s.length; j++) {
    if (s[j] === '(') par++;
    else if (s[j] === ')' && --par === 0) break;
    else if (s[j] === '\n') return null;
  }
  if (j >= s.length) return null;
  const url = s.slice(i + 2, j).trim().split(/\s+/)[0] ?? '';
  return { text, url, end: j + 1 };
}

// ---- blocks ----

const FENCE_RE = /^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)[^`]*$/;
const HEADING_RE = /^ {0,3}(#{1,6})(?:\s+(.*?))?\s*#*\s*$/;
const HR_RE = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
const QUOTE_RE = /^ {0,3}>\s?(.*)$/;
const ITEM_RE = /^(\s*)([-*+•]|\d{1,9}[.)])(\s+)(.*)$/;
const TABLE_SEP_RE = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function indentOf(line: string): number {
  let n = 0;
  for (const ch of line) {
    if (ch === ' ') n++;
    else if (ch === '\t') n += 4 - (n % 4);
    else break;
  }
  return n;
}

function stripIndent(line: string, n: number): string {
  let i = 0;
  let w = 0;
  while (i < line.length && w < n && (line[i] === ' ' || line[i] === '\t')) {
    w += line[i] === '\t' ? 4 - (w % 4) : 1;
    i++;
  }
  return line.slice(i);
}

function splitRow(line: string): string[] {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
  const cells: string[] = [];
  let cur = '';
  let code = false;
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === '\\' && s[i + 1] === '|') {
      cur += '|';
      i++;
    } else if (ch === '`') {
      code = !code;
      cur += ch;
    } else if (ch === '|' && !code) {
      cells.push(cur.trim());
      cur = '';
    } else cur += ch;
  }
  cells.push(cur.trim());
  return cells;
}

function startsBlock(line: string): boolean {
  return FENCE_RE.test(line) || HEADING_RE.test(line) || HR_RE.test(line) || QUOTE_RE.test(line) || ITEM_RE.test(line);
}

export function parseBlocks(src: string): Block[] {
  const lines = src.replace(/\r\n?/g, '\n').split('\n');
  return blocksOf(lines);
}

function blocksOf(lines: string[]): Block[] {
  const out: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') {
      i++;
      continue;
    }
    let m: RegExpExecArray | null;

    if ((m = FENCE_RE.exec(line))) {
      const fence = m[1];
      const body: string[] = [];
      const ind = indentOf(line);
      i++;
      while (i < lines.length) {
        const l = lines[i];
        if (new RegExp(`^ {0,3}${fence[0] === '`' ? '`' : '~'}{${fence.length},}\\s*$`).test(l)) {
          i++;
          break;
        }
        body.push(stripIndent(l, ind));
        i++;
      }
      out.push({ t: 'code', lang: m[2] || '', text: body.join('\n') });
      continue;
    }
    if ((m = HEADING_RE.exec(line)) && (m[2] !== undefined || /#\s*$/.test(line))) {
      out.push({ t: 'h', level: m[1].length, c: parseInline(m[2] ?? '') });
      i++;
      continue;
    }
    if (HR_RE.test(line)) {
      out.push({ t: 'hr' });
      i++;
      continue;
    }
    if (QUOTE_RE.test(line)) {
      const body: string[] = [];
      while (i < lines.length && lines[i].trim() !== '') {
        const q = QUOTE_RE.exec(lines[i]);
        body.push(q ? q[1] : lines[i]);
        i++;
      }
      out.push({ t: 'quote', c: blocksOf(body) });
      continue;
    }
    if (ITEM_RE.test(line)) {
      i = readList(lines, i, out);
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && TABLE_SEP_RE.test(lines[i + 1]) && lines[i + 1].includes('-')) {
      const head = splitRow(line);
      const align: Align[] = splitRow(lines[i + 1]).map((c) =>
        c.startsWith(':') && c.endsWith(':') ? 'center' : c.endsWith(':') ? 'right' : c.startsWith(':') ? 'left' : null,
      );
      i += 2;
      const rows: Inline[][][] = [];
      while (i < lines.length && lines[i].trim() !== '' && lines[i].includes('|')) {
        const cells = splitRow(lines[i]);
        rows.push(head.map((_, k) => parseInline(cells[k] ?? '')));
        i++;
      }
      out.push({ t: 'table', align: head.map((_, k) => align[k] ?? null), head: head.map(parseInline), rows });
      continue;
    }
    // paragraph: up to a blank line or the start of another block
    const para: string[] = [line.trim()];
    i++;
    while (i < lines.length && lines[i].trim() !== '' && !startsBlock(lines[i])) {
      if (lines[i].includes('|') && i + 1 < lines.length && TABLE_SEP_RE.test(lines[i + 1]) && lines[i + 1].includes('-')) break;
      para.push(lines[i].trim());
      i++;
    }
    out.push({ t: 'p', c: parseInline(para.join('\n')) });
  }
  return out;
}

// Reads one list starting at lines[i]; returns the index after it.
function readList(lines: string[], i: number, out: Block[]): number {
  const first = ITEM_RE.exec(lines[i])!;
  const baseIndent = indentOf(first[1]);
  const ordered = /\d/.test(first[2]);
  const start = ordered ? parseInt(first[2], 10) : 1;
  const items: Block[][] = [];
  while (i < lines.length) {
    const m = ITEM_RE.exec(lines[i]);
    if (!m || indentOf(m[1]) > baseIndent + 1 || /\d/.test(m[2]) !== ordered) break;
    const contentIndent = indentOf(m[1]) + m[2].length + Math.min(m[3].length, 4);
    const body: string[] = [m[4]];
    i++;
    while (i < lines.length) {
      const l = lines[i];
      if (l.trim() === '') {
        // a blank line continues the item only when indented content follows
        let k = i + 1;
        while (k < lines.length && lines[k].trim() === '') k++;
        if (k < lines.length && indentOf(lines[k]) >= contentIndent) {
          for (; i < k; i++) body.push('');
          continue;
        }
        break;
      }
      const ind = indentOf(l);
      const im = ITEM_RE.exec(l);
      if (im && indentOf(im[1]) <= baseIndent + 1) break; // next item of this list (or a sibling list)
      if (ind > baseIndent + 1) {
        body.push(stripIndent(l, Math.min(ind, contentIndent)));
        i++;
        continue;
      }
      if (startsBlock(l)) break;
      body.push(l.trim()); // lazy continuation of the item's paragraph
      i++;
    }
    items.push(blocksOf(body));
  }
  // skip blank lines between this list and what follows
  out.push({ t: 'list', ordered, start, items });
  return i;
}

// Citation labels in order of first appearance.
export function citeOrder(blocks: Block[]): string[] {
  const seen: string[] = [];
  const walkInline = (xs: Inline[]) => {
    for (const x of xs) {
      if (x.t === 'cite') {
        if (!seen.includes(x.label)) seen.push(x.label);
      } else if ('c' in x && Array.isArray(x.c)) walkInline(x.c);
    }
  };
  const walk = (bs: Block[]) => {
    for (const b of bs) {
      if (b.t === 'p' || b.t === 'h') walkInline(b.c);
      else if (b.t === 'list') b.items.forEach(walk);
      else if (b.t === 'quote') walk(b.c);
      else if (b.t === 'table') {
        b.head.forEach(walkInline);
        b.rows.forEach((r) => r.forEach(walkInline));
      }
    }
  };
  walk(blocks);
  return seen;
}

// Plain text of an answer without its citation marks (for copying).
export function stripCites(text: string): string {
  return text.replace(/\s*\[\[\s*c\d+(?:\s*[,;]\s*c\d+)*\s*\]\]/g, '');
}
