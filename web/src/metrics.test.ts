import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, queued, resetMetrics, safeProps, track } from './metrics';

describe('page metrics', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('keeps only token-like values and names', () => {
    expect(safeProps({ view: 'chat', n: 3, on: true, text: 'Когда встреча?', 'bad key': 'x', long: 'a'.repeat(65), obj: {} })).toEqual({
      view: 'chat',
      n: 3,
      on: true,
    });
    resetMetrics(() => true);
    track('ui_view', { view: 'tasks' });
    track('Когда встреча', {});
    track('with space', {});
    expect(queued().map((r) => r.event)).toEqual(['ui_view']);
  });

  it('records and posts nothing while switched off', () => {
    const fetchMock = vi.fn(() => Promise.resolve(new Response('{}')));
    vi.stubGlobal('fetch', fetchMock);
    let on = true;
    resetMetrics(() => on);
    track('ui_view', { view: 'chat' });
    on = false;
    track('ui_view', { view: 'settings' });
    flush();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(queued()).toEqual([]);

    on = true;
    track('ui_send', { input: 'text' });
    flush(true);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [path, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(path).toBe('/api/metrics');
    expect(init.keepalive).toBe(true);
    expect(JSON.parse(init.body as string).events.map((e: { event: string }) => e.event)).toEqual(['ui_send']);
  });
});
