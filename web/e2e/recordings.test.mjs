// The voice recorder's recordings against the real server and the fake cloud: sign in through
// the browser (the page opens the service's authorisation page through the system opener; this
// test plays the browser and follows its redirect to the local listener), sync the mirror, list,
// search the contents with highlighted matches, open a transcript, read the diagnostics, sign out.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { FAKES, api, launchReady, openApp, shot, text } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launchReady());
  await api('POST', '/api/settings', { tours_seen: { conn: true, chats: true, chat: true, team: true }, onb_done: true });
});

after(async () => {
  await browser?.close();
});

const card = () => page.locator('[data-plaud]');
const stateLine = () => card().locator('[data-plaud-state]');

// The authorisation address the server handed to the system opener.
function openedAuthUrl() {
  const file = process.env.E2E_OPENED ?? '';
  if (!existsSync(file)) return '';
  const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l.includes('/platform/oauth'));
  return lines.at(-1) ?? '';
}

describe('recordings', () => {
  test('sign in, sync, list, search, transcript, diagnostics, sign out', async (t) => {
    if (!FAKES.env?.PLAUD_BASE_URL) return t.skip('no recorder fake');
    await api('POST', '/api/connectors/plaud', { logout: true });
    await openApp(page, '#/connectors');
    await card().waitFor();
    assert.match(await text(stateLine()), /Не подключено/);

    const before = openedAuthUrl();
    await card().locator('[data-plaud-signin]').click();
    await page
      .waitForFunction(() => /Ждём браузер/.test(document.querySelector('[data-plaud-state]')?.textContent ?? ''), null, { timeout: 10000 })
      .catch(async (e) => {
        throw new Error(`${e.message}; card: ${await text(card())}`);
      });
    let auth = '';
    for (let i = 0; i < 50 && (!auth || auth === before); i++) {
      auth = openedAuthUrl();
      if (!auth || auth === before) await page.waitForTimeout(100);
    }
    assert.ok(auth && auth !== before, 'the authorisation page was opened');
    const u = new globalThis.URL(auth);
    assert.equal(u.searchParams.get('code_challenge_method'), 'S256');
    assert.match(u.searchParams.get('redirect_uri') ?? '', /^http:\/\/localhost:\d+\/auth\/callback$/);
    // The browser: the service redirects to the local listener, which answers the closing page.
    const res = await fetch(auth, { redirect: 'follow' });
    assert.equal(res.status, 200);
    assert.match(await res.text(), /готово, вкладку можно закрыть/);

    await page.waitForFunction(() => /Записей: \d/.test(document.querySelector('[data-plaud-state]')?.textContent ?? ''), null, { timeout: 15000 });
    // The hourly autosync may already be running: either way one sync fills the mirror.
    const sync = card().locator('[data-plaud-sync]');
    if (await sync.isEnabled()) await sync.click();
    await page.waitForFunction(() => /Записей: 3 · синхронизация \d\d:\d\d$/.test(document.querySelector('[data-plaud-state]')?.textContent ?? ''), null, {
      timeout: 30000,
    });
    await shot(page, 'recordings-connections');

    await card().locator('[data-plaud-diag]').click();
    const diag = page.locator('[data-dialog="plaud-diag"]');
    await diag.locator('pre').waitFor({ timeout: 15000 });
    const report = await text(diag.locator('pre'));
    assert.match(report, /initialize: ok/);
    assert.match(report, /id первой записи: найден/);
    assert.ok(!/бюджет|договор/.test(report), 'no recording content in the report');
    await diag.getByRole('button', { name: 'Закрыть' }).click();
    await diag.waitFor({ state: 'detached' });

    await openApp(page, '#/recordings');
    const items = page.locator('[data-rec-list] [data-rec]');
    await items.first().waitFor();
    assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.getAttribute('data-rec'))), ['rec-planning-01', 'rec-client-02', 'rec-retro-03']);
    assert.match(await text(items.first()), /Итоги: бюджет согласован/);
    assert.match(await text(items.first()), /31 мин/);
    await shot(page, 'recordings-list');

    await page.getByRole('searchbox', { name: 'Поиск по содержанию записей' }).fill('договор');
    const hits = page.locator('[data-rec-hits] [data-rec]');
    await hits.first().waitFor();
    assert.equal(await hits.count(), 2);
    const marks = await page.locator('[data-rec-hits] mark').allInnerTexts();
    assert.ok(marks.length >= 2 && marks.every((m) => /^договор/i.test(m)), marks.join(','));
    await shot(page, 'recordings-search');

    await page.locator('[data-rec-hits] [data-rec="rec-client-02"] .rec-name').click();
    const panel = page.locator('[data-rec-open="rec-client-02"]');
    await panel.waitFor();
    assert.match(await text(panel), /Звонок с клиентом Север/);
    assert.match(await text(panel), /Клиент\s+00:05\s+нужен новый договор на поддержку/);
    await shot(page, 'recordings-transcript');

    await openApp(page, '#/connectors');
    await card().getByRole('button', { name: 'Выйти' }).click();
    await page.waitForFunction(() => /Не подключено/.test(document.querySelector('[data-plaud-state]')?.textContent ?? ''));
    const st = await api('GET', '/api/state');
    assert.deepEqual(st.body.plaud, { connected: false });
    // The mirror stays searchable offline.
    const found = await api('GET', '/api/recordings/search?q=' + encodeURIComponent('бюджет'));
    assert.equal(found.body.hits.length, 1);
  });
});
