// Listening to a digest: the episode starts playing while the rest is being spoken, can be
// stopped, and after a reload replays from its whole file. The fakes answer the script call and
// the speech endpoint (the first line at once, the others after a few seconds).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, HAVE_FAKES, launchReady, openApp, shot } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launchReady());
});
after(async () => {
  await browser?.close();
});

const story = async () => (await api('GET', '/api/state')).body.story;
const audioTime = () => page.evaluate(() => document.querySelector('audio.story-audio')?.currentTime ?? 0);
const audioSrc = () => page.evaluate(() => document.querySelector('audio.story-audio')?.src ?? '');

async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('narration', { skip: !HAVE_FAKES && 'needs the fake model' }, () => {
  test('listen plays before the episode is made, stop, replay after reload', async () => {
    await openApp(page, '#/c/a1b2c3d4e5f6');
    const digest = page.locator('.msg-assistant').first();
    const bar = digest.locator('.listen');
    await bar.waitFor();

    // Listen: the first part plays while the story is still being spoken.
    await bar.getByRole('button', { name: 'Слушать' }).click();
    await until('playback', async () => (await audioTime()) > 0.3);
    const during = await story();
    assert.ok(during && during.stage !== 'done', `the story should still run, got ${during?.stage}`);
    assert.match(await audioSrc(), /\/api\/story\/audio\?ref=[^&]+p0\.wav&t=/);
    await shot(page, '60-listen-playing');

    // Stop: the story ends as stopped and the bar says so.
    await bar.getByRole('button', { name: 'Остановить' }).click();
    await until('stopped', async () => (await story())?.stage === 'stopped');
    await bar.getByText('Остановлено').waitFor();
    assert.equal(await page.evaluate(() => document.querySelector('audio.story-audio').paused), true);

    // Again, to the end this time: the digest message gets its episode.
    await bar.getByRole('button', { name: 'Слушать' }).click();
    const done = await until('episode', async () => {
      const s = await story();
      return s?.stage === 'done' ? s : null;
    }, 60000);
    assert.match(done.ref, /\/full\.(m4a|wav)$/);
    assert.equal(done.parts.length, done.total);
    await until('audio record', async () => {
      const c = (await api('GET', '/api/conversations/a1b2c3d4e5f6')).body;
      return c.messages?.find((m) => m.audio)?.audio?.ref === done.ref;
    });

    // After a reload the message carries its audio: the button replays the whole file at once.
    await openApp(page, '#/c/a1b2c3d4e5f6');
    const again = page.locator('.msg-assistant').first().locator('.listen');
    await again.getByRole('button', { name: 'Слушать снова' }).click();
    await until('replay', async () => (await audioTime()) > 0.3);
    assert.match(await audioSrc(), /full\.(m4a|wav)/);
    await shot(page, '61-listen-replay');
    await again.getByRole('button', { name: 'Остановить' }).click();
  });

  test('settings: format and speed', async () => {
    await openApp(page, '#/settings');
    const format = page.getByRole('combobox', { name: 'Формат выпуска' });
    await format.selectOption('story');
    await until('format saved', async () => (await api('GET', '/api/state')).body.story_format === 'story');
    const speed = page.locator('#story-speed');
    await speed.fill('1.3');
    await speed.dispatchEvent('change');
    await until('speed saved', async () => Math.abs((await api('GET', '/api/state')).body.story_speed - 1.3) < 1e-9);
    await shot(page, '62-story-settings');
    await format.selectOption('podcast');
    await until('format back', async () => (await api('GET', '/api/state')).body.story_format === 'podcast');
  });
});
