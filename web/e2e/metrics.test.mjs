// The page's own usage events: they reach /api/metrics as names and enumerations, never the
// question typed; with "Anonymous usage statistics" off the page posts none at all.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, ask, HAVE_FAKES, launchReady, openApp } from './lib.mjs';

let browser;
let page;

// Bodies of the page's posts to /api/metrics while `fn` runs and the page is then hidden.
async function metricPosts(fn) {
  const bodies = [];
  const onRequest = (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/api/metrics') bodies.push(req.postData() ?? '');
  };
  page.on('request', onRequest);
  await fn();
  // pagehide sends what is queued (raised here, so the page stays to be watched).
  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  await page.waitForTimeout(500);
  page.off('request', onRequest);
  return bodies;
}

before(async () => {
  ({ browser, page } = await launchReady());
});
after(async () => {
  await api('POST', '/api/settings', { metrics_enabled: true });
  await browser?.close();
});

describe('page metrics', () => {
  test('events go out without the typed question', { skip: !HAVE_FAKES }, async () => {
    await api('POST', '/api/settings', { metrics_enabled: true });
    const question = 'Сколько стоит доставка плитки в Казань?';
    const bodies = await metricPosts(async () => {
      await openApp(page, '#/calendar');  // not the task panel: opening it marks the seeded tasks seen
      await openApp(page, '#/');
      await page.waitForFunction(() => !!document.querySelector('textarea'));
      await ask(page, question);
      await page.locator('.msg-assistant, .turn-done, [data-turn-done]').first().waitFor({ timeout: 30000 }).catch(() => undefined);
      await openApp(page, '#/settings');
    });
    assert.ok(bodies.length > 0, 'no metrics posted');
    const all = bodies.join('\n');
    assert.match(all, /"ui_view"/);
    for (const word of ['доставка', 'плитки', 'Казань']) assert.equal(all.includes(word), false, all);
  });

  test('switched off, the page posts nothing', async () => {
    await api('POST', '/api/settings', { metrics_enabled: false });
    const bodies = await metricPosts(async () => {
      await openApp(page, '#/calendar');  // not the task panel: opening it marks the seeded tasks seen
      await openApp(page, '#/settings');
      await openApp(page, '#/');
    });
    assert.deepEqual(bodies, []);
  });
});
