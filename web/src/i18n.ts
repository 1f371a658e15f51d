// Text lookup in the current interface language, and numbers and dates in the user's locale.
import { DICT, LANGS, type Key, type Lang } from './dict';
export type { Key };

let current: Lang = 'ru';

export function isLang(x: unknown): x is Lang {
  return typeof x === 'string' && (LANGS as readonly string[]).includes(x);
}

export function setLang(l: string): void {
  if (isLang(l)) current = l;
  if (typeof document !== 'undefined') document.documentElement.lang = current;
}

export function lang(): Lang {
  return current;
}

// The text of `key` with {name} placeholders filled in; an unknown placeholder stays as is.
export function t(key: Key, vars?: Record<string, string | number>, l: Lang = current): string {
  const row = DICT[key] as readonly string[];
  const text = row[LANGS.indexOf(l)] ?? row[0];
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in vars ? String(vars[name]) : m));
}

// Placeholders used by a text, sorted ("{n} of {total}" -> ["n", "total"]).
export function placeholders(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}

const REGION: Record<Lang, string> = { ru: 'ru-RU', en: 'en-US', pt: 'pt-BR', es: 'es-ES', fr: 'fr-FR', de: 'de-DE', el: 'el-GR' };

// The locale for numbers and dates: the user's own browser locale when it is of the interface
// language (en-GB stays en-GB), otherwise the language's usual region.
export function locale(l: Lang = current): string {
  const prefs = typeof navigator !== 'undefined' ? navigator.languages ?? [navigator.language] : [];
  for (const p of prefs) {
    if (p && p.toLowerCase().split('-')[0] === l) return p;
  }
  return REGION[l];
}

export function fmtNumber(n: number, opts?: Intl.NumberFormatOptions): string {
  return new Intl.NumberFormat(locale(), opts).format(n);
}

export function fmtMoneyCents(cents: number): string {
  return new Intl.NumberFormat(locale(), { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(cents / 100);
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function fmtTime(sec: number): string {
  return new Intl.DateTimeFormat(locale(), { hour: '2-digit', minute: '2-digit' }).format(new Date(sec * 1000));
}

// A short date: the time for today, otherwise day and month (and the year when it differs).
export function fmtWhen(sec: number, now: Date = new Date()): string {
  const d = new Date(sec * 1000);
  if (sameDay(d, now)) return fmtTime(sec);
  const opts: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' };
  if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return new Intl.DateTimeFormat(locale(), opts).format(d);
}

export function fmtDateTime(sec: number, now: Date = new Date()): string {
  const d = new Date(sec * 1000);
  const opts: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' };
  if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return new Intl.DateTimeFormat(locale(), opts).format(d);
}

// "YYYY-MM-DD" as a local calendar date in the user's locale ("" stays "").
export function fmtDay(iso: string, now: Date = new Date()): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso || '');
  if (!m) return iso || '';
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const opts: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' };
  if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return new Intl.DateTimeFormat(locale(), opts).format(d);
}

// Group label of a conversation in the sidebar.
export function dayGroup(sec: number, now: Date = new Date()): 'today' | 'yesterday' | 'earlier' {
  const d = new Date(sec * 1000);
  if (sameDay(d, now)) return 'today';
  const y = new Date(now);
  y.setDate(now.getDate() - 1);
  if (sameDay(d, y)) return 'yesterday';
  return 'earlier';
}
