import { describe, expect, it } from 'vitest';
import { chartGeometry, vizKind } from './team_logic';
import { applyEvent, newTurn } from './turn';

describe('team chat pieces', () => {
  it('draws tables, kpis, bars and lines and skips other blocks', () => {
    expect(['table', 'kpi', 'bar', 'line', 'map', undefined].map((type) => vizKind({ type }))).toEqual(['table', 'kpi', 'bar', 'line', null, null]);
    expect(vizKind(null)).toBe(null);
  });

  it('scales bars from zero and keeps negative values below the axis', () => {
    const g = chartGeometry({ series: [{ points: [{ x: 'a', y: 10 }, { x: 'b', y: -5 }, { x: 'c', y: '5' }] }] }, 'bar', 300, 150);
    const [a, b, c] = g.series[0].bars;
    expect(a.y).toBeCloseTo(0);
    expect(a.h).toBeCloseTo(100);
    expect(b.y).toBeCloseTo(100); // starts at the zero line
    expect(b.h).toBeCloseTo(50);
    expect(c.h).toBeCloseTo(50);
    expect(g.labels.map((l) => l.text)).toEqual(['a', 'b', 'c']);
  });

  it('places line points in the middle of their slots and thins the ticks', () => {
    const points = Array.from({ length: 20 }, (_, i) => ({ x: `d${i}`, y: i }));
    const g = chartGeometry({ series: [{ points }] }, 'line', 200, 100);
    expect(g.series[0].points[0]).toMatchObject({ x: 5, y: 100 });
    expect(g.series[0].points[19].y).toBeCloseTo(0);
    expect(g.labels.length).toBeLessThanOrEqual(8);
    expect(chartGeometry({ series: [] }, 'line', 200, 100).series).toEqual([]);
  });

  it('records each joining employee once', () => {
    let t = newTurn('q', null, 0);
    for (const d of [{ employee: 'analyst', name: 'Аналитик', face: 'sana' }, { employee: 'analyst' }, { employee: 'expert', face: 'theo' }])
      t = applyEvent(t, { type: 'joined', data: d });
    expect(t.joined?.map((j) => [j.employee, j.icon])).toEqual([['analyst', 'velto'], ['expert', 'velto']]);
    expect(t.joined?.[0].face).toBe('sana');
  });
});
