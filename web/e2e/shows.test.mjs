// Broadcasts: the schedule set in Settings, a show made by the scheduler at the set time (its
// conversation, tile, topics and episode), and a dig into one topic whose first answer streams.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, HAVE_FAKES, launchReady, openApp, shot } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launchReady());
});
after(async () => {
  await api('POST', '/api/settings', { show_times: '', show_on_calendar: false });
  await browser?.close();
});

async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const hhmm = (d) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;

describe('broadcasts', () => {
  test('settings: show times and the switches round trip', async () => {
    await openApp(page, '#/settings');
    const times = page.getByRole('textbox', { name: 'Время эфиров' });
    await times.fill('17:30, 9:00;13:00 13:00');
    await times.blur();
    await until('times saved', async () => JSON.stringify((await api('GET', '/api/state')).body.show_times) === '["13:00","17:30"]');
    await page.getByRole('switch', { name: 'Эфир перед перерывом' }).click();
    await until('calendar switch', async () => (await api('GET', '/api/state')).body.show_on_calendar === true);
    await openApp(page, '#/settings');
    assert.equal(await page.getByRole('textbox', { name: 'Время эфиров' }).inputValue(), '13:00, 17:30');
    assert.equal(await page.getByRole('switch', { name: 'Эфир перед перерывом' }).getAttribute('aria-checked'), 'true');
    await shot(page, '70-settings-schedule');
  });

  test('a show at the set time: tile with topics, then a dig', { skip: !HAVE_FAKES && 'needs the fake model' }, async () => {
    // The scheduler passes every 30 s: a slot of this very minute is due at its next pass.
    const slot = hhmm(new Date());
    assert.equal((await api('POST', '/api/settings', { show_times: slot })).status, 200);
    const tile = await until(
      'the show',
      async () => {
        const r = await api('GET', '/api/shows');
        return r.body.items.find((t) => t.label === slot && t.topics.length === 2);
      },
      90000,
    );
    assert.equal(tile.kind, 'slot');
    assert.equal(tile.title, `Эфир · ${slot}`);
    assert.equal(tile.first, 'Эфир');

    await openApp(page, '#/shows');
    const card = page.locator(`.show-tile[data-id="${tile.id}"]`);
    await card.waitFor();
    assert.match(await card.innerText(), /Поставка сдвигается на неделю/);
    assert.match(await card.innerText(), /По расписанию/);
    // The seeded chat digest is a tile of its own, asked for by hand.
    await page.locator('.show-tile[data-id="a1b2c3d4e5f6"][data-kind="manual"]').waitFor();
    await shot(page, '71-broadcasts');

    // Wait until the episode's narration let go of the assistant, then dig into the first topic.
    await until('idle', async () => !(await api('GET', '/api/state')).body.busy, 60000);
    await card.getByRole('button', { name: 'Разобрать' }).first().click();
    await page.waitForURL(/#\/c\/[0-9a-f]{12}$/);
    const answer = page.locator('.msg-assistant').last();
    await answer.getByText('По выпуску:').waitFor();
    // Still streaming: the rest comes after a pause.
    assert.doesNotMatch(await answer.innerText(), /Напомнить Ивану/);
    await answer.getByText('Напомнить Ивану?').waitFor();
    const digId = page.url().match(/#\/c\/([0-9a-f]{12})$/)[1];
    const dig = (await api('GET', `/api/conversations/${digId}`)).body;
    assert.equal(dig.title, 'Разбор: Проект «Северный»');
    assert.equal(dig.dig_of, tile.id);
    assert.equal(dig.messages[0].text, 'Что по теме «Проект «Северный»»? Что от меня требуется?');
    await shot(page, '72-dig');
  });
});
