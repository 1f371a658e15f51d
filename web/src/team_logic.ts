// Pure helpers of the team's chat pieces: which display blocks the page draws and the geometry
// of our own bar and line charts.

export interface VizPoint {
  x?: unknown;
  y?: unknown;
}
export interface VizSeries {
  name?: unknown;
  points?: VizPoint[];
}
export interface VizBlock {
  type?: unknown;
  title?: unknown;
  columns?: unknown[];
  rows?: unknown[];
  value?: unknown;
  hint?: unknown;
  series?: VizSeries[];
}

export type VizKind = 'table' | 'kpi' | 'bar' | 'line' | null;

// Block types this page draws; every other type is skipped.
export function vizKind(b: unknown): VizKind {
  const t = (b as VizBlock | null)?.type;
  return t === 'table' || t === 'kpi' || t === 'bar' || t === 'line' ? t : null;
}

const MAX_POINTS = 60;
const MAX_LABELS = 8;

function num(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' ? Number(v.replace(',', '.')) : NaN;
  return Number.isFinite(n) ? n : 0;
}

export interface ChartGeometry {
  series: {
    bars: { x: number; y: number; w: number; h: number; label: string; value: number }[];
    points: { x: number; y: number; label: string; value: number }[];
  }[];
  labels: { x: number; text: string }[];
}

// Bars side by side per x position (one slot per series) or polylines, scaled to a width and a
// height from 0 (or the lowest negative value) to the highest value; at most MAX_LABELS ticks.
export function chartGeometry(b: VizBlock, kind: 'bar' | 'line', width: number, height: number): ChartGeometry {
  const series = (Array.isArray(b.series) ? b.series : [])
    .filter((s) => s && Array.isArray(s.points))
    .map((s) => (s.points ?? []).slice(0, MAX_POINTS));
  const n = Math.max(0, ...series.map((p) => p.length));
  const all = series.flat().map((p) => num(p?.y));
  const hi = Math.max(0, ...all);
  const lo = Math.min(0, ...all);
  const span = hi - lo || 1;
  const y = (v: number) => height - ((v - lo) / span) * height;
  const step = n > 0 ? width / n : width;
  const labelOf = (i: number) => {
    for (const s of series) if (s[i]) return String(s[i].x ?? '');
    return '';
  };
  const out: ChartGeometry = { series: [], labels: [] };
  series.forEach((pts, si) => {
    const slot = step / Math.max(1, series.length);
    const bars = kind === 'bar'
      ? pts.map((p, i) => {
          const v = num(p?.y);
          const top = y(Math.max(v, 0));
          const bottom = y(Math.min(v, 0));
          return { x: i * step + si * slot + slot * 0.15, y: top, w: slot * 0.7, h: Math.max(0, bottom - top), label: String(p?.x ?? ''), value: v };
        })
      : [];
    const points = kind === 'line'
      ? pts.map((p, i) => ({ x: i * step + step / 2, y: y(num(p?.y)), label: String(p?.x ?? ''), value: num(p?.y) }))
      : [];
    out.series.push({ bars, points });
  });
  const every = Math.max(1, Math.ceil(n / MAX_LABELS));
  for (let i = 0; i < n; i += every) out.labels.push({ x: i * step + step / 2, text: labelOf(i).slice(0, 10) });
  return out;
}
