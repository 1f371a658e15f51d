// Connecting sources from the Connections screen, against the real server with the fake TDLib
// library (one scripted Telegram account) and the fake Microsoft identity platform + Graph.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FAKES, HAVE_FAKES, api, launch, openApp, shot, text } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launch());
});

after(async () => {
  await browser?.close();
});

const row = (name) => page.locator(`.conn[data-connector="${name}"]`);

async function waitState(pred, what, timeout = 20000) {
  const until = Date.now() + timeout;
  for (;;) {
    const st = await api('GET', '/api/state');
    if (pred(st.body)) return st.body;
    if (Date.now() > until) assert.fail(`timed out waiting for ${what}: ${JSON.stringify(st.body.connectors)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}
const conn = (st, name) => (st.connectors ?? []).find((c) => c.name === name) ?? {};

describe('connecting sources', () => {
  test('the system calendar row is offered: calendar files on this platform', async () => {
    await openApp(page, '#/connectors');
    await row('maccal').waitFor();
    await row('maccal').getByText('Календари (.ics)').waitFor();
    const st = await api('GET', '/api/state');
    assert.equal(conn(st.body, 'maccal').available, undefined);
    assert.equal(conn(st.body, 'maccal').enabled, true);
  });

  test('Telegram: phone, code, two-step password with its hint, sign-out', async (t) => {
    const st0 = await api('GET', '/api/state');
    if (!st0.body.connectors.some((c) => c.name === 'telegram')) return t.skip('no Telegram connector');
    assert.equal((await api('POST', '/api/connectors/telegram', { enabled: true })).status, 200);
    await waitState((s) => conn(s, 'telegram').ok === false, 'the Telegram check');
    await openApp(page, '#/connectors');
    await row('telegram').locator('[data-signin="telegram"]').click();
    const dialog = page.locator('[data-dialog="telegram"]');

    const input = dialog.locator('input');
    await input.fill('+70000000000');
    await dialog.getByRole('button', { name: 'Получить код' }).click();
    await dialog.locator('[data-tg-error]').waitFor();
    assert.match(await text(dialog.locator('[data-tg-error]')), /Неверный номер телефона/);
    assert.equal(await input.inputValue(), '', 'the number is not kept after its step');

    await input.fill('+79990000099');
    await dialog.getByRole('button', { name: 'Получить код' }).click();
    await page.waitForFunction(() => /42/.test(document.querySelector('[data-tg-error]')?.textContent ?? ''));
    assert.match(await text(dialog.locator('[data-tg-error]')), /подождать 42/);

    await input.fill('+79990000001');
    await dialog.getByRole('button', { name: 'Получить код' }).click();
    await dialog.locator('form[data-tg-step="code"]').waitFor();
    await dialog.locator('input').fill('00000');
    await dialog.getByRole('button', { name: 'Подтвердить' }).click();
    await page.waitForFunction(() => /Неверный код/.test(document.querySelector('[data-tg-error]')?.textContent ?? ''));
    await shot(page, '40-telegram-wrong-code');
    await dialog.locator('input').fill('12345');
    await dialog.getByRole('button', { name: 'Подтвердить' }).click();
    await dialog.locator('form[data-tg-step="password"]').waitFor();
    assert.match(await text(dialog), /Подсказка: кот/);
    await dialog.locator('input[type=password]').fill('wrong');
    await dialog.getByRole('button', { name: 'Подтвердить' }).click();
    await page.waitForFunction(() => /Неверный пароль/.test(document.querySelector('[data-tg-error]')?.textContent ?? ''));
    assert.equal(await dialog.locator('input[type=password]').inputValue(), '', 'the password is not kept');
    await dialog.locator('input[type=password]').fill('secret');
    await dialog.getByRole('button', { name: 'Подтвердить' }).click();
    await dialog.locator('[data-tg-done]').waitFor();
    assert.match(await text(dialog.locator('[data-tg-done]')), /@anna_tg/);
    await shot(page, '41-telegram-signed-in');
    await dialog.getByRole('button', { name: 'Закрыть' }).click();
    await page.waitForFunction(() => /@anna_tg/.test(document.querySelector('.conn[data-connector="telegram"]')?.textContent ?? ''));

    // The chats of the account can be chosen now.
    const chats = await api('GET', '/api/chats?source=telegram');
    assert.deepEqual(chats.body.chats.map((c) => c.name).sort(), ['Команда проекта', 'Мария Иванова']);

    await row('telegram').locator('[data-signout="telegram"]').click();
    await waitState((s) => conn(s, 'telegram').ok === false, 'the Telegram sign-out');
    await row('telegram').locator('[data-signin="telegram"]').waitFor();
  });

  test('switching a source off asks first and says what is deleted', async () => {
    await openApp(page, '#/connectors');
    const sw = row('telegram').getByRole('switch');
    if ((await sw.getAttribute('aria-checked')) !== 'true') return;
    await sw.click();
    const dialog = page.locator('[data-dialog="switch-off"]');
    await dialog.waitFor();
    assert.match(await text(dialog), /локальном архиве/);
    await shot(page, '42-switch-off-confirm');
    await dialog.getByRole('button', { name: 'Отмена' }).click();
    assert.equal(await sw.getAttribute('aria-checked'), 'true', 'nothing changes without the confirmation');
    assert.equal(conn((await api('GET', '/api/state')).body, 'telegram').enabled, true);
    await sw.click();
    await dialog.locator('[data-confirm-off]').click();
    await page.waitForFunction(() => document.querySelector('.conn[data-connector="telegram"] [role=switch]')?.getAttribute('aria-checked') === 'false');
    assert.equal(conn((await api('GET', '/api/state')).body, 'telegram').enabled, false);
  });

  test('Microsoft: the device code, the sign-in completed in the browser, sign-out', async (t) => {
    if (!FAKES.graph) return t.skip('no fake identity platform');
    await openApp(page, '#/connectors');
    const block = page.locator('[data-ms-account]');
    await block.getByRole('button', { name: 'Войти через Microsoft' }).click();
    const dialog = page.locator('[data-dialog="ms-code"]');
    await dialog.locator('[data-device-code]').waitFor();
    const code = await text(dialog.locator('[data-device-code]'));
    assert.match(code, /^KLV\d+$/);
    assert.match(await text(dialog), /microsoft\.com\/devicelogin/);
    await shot(page, '43-microsoft-device-code');

    // The user enters the code in a browser and signs in.
    const res = await fetch(FAKES.graph.MS_AUTHORITY_HOST + '/_e2e/approve', { method: 'POST' });
    assert.equal(res.status, 200);
    await page.waitForFunction(() => /Вход выполнен/.test(document.querySelector('[data-dialog="ms-code"]')?.textContent ?? ''), null, { timeout: 20000 });
    await dialog.getByRole('button', { name: 'Закрыть' }).click();
    await page.waitForFunction(() => /anna@contoso\.example/.test(document.querySelector('[data-ms-state]')?.textContent ?? ''));
    const setup = await api('GET', '/api/setup');
    assert.equal(setup.body.account, 'anna@contoso.example');
    await shot(page, '44-microsoft-signed-in');

    await block.getByRole('button', { name: 'Выйти' }).click();
    await page.waitForFunction(() => /Вход не выполнен/.test(document.querySelector('[data-ms-state]')?.textContent ?? ''));
    assert.equal((await api('GET', '/api/setup')).body.signed_in, false);
  });

  test('Microsoft: a code completed after signing out signs nobody in', async (t) => {
    if (!FAKES.graph) return t.skip('no fake identity platform');
    await openApp(page, '#/connectors');
    await page.locator('[data-ms-account]').getByRole('button', { name: 'Войти через Microsoft' }).click();
    await page.locator('[data-dialog="ms-code"] [data-device-code]').waitFor();
    assert.equal((await api('POST', '/api/logout')).status, 200);
    await fetch(FAKES.graph.MS_AUTHORITY_HOST + '/_e2e/approve', { method: 'POST' });
    await page.waitForFunction(() => /Вход не выполнен:/.test(document.querySelector('[data-dialog="ms-code"]')?.textContent ?? ''), null, { timeout: 20000 });
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal((await api('GET', '/api/setup')).body.signed_in, false);
    await page.locator('[data-dialog="ms-code"]').getByRole('button', { name: 'Закрыть' }).click();
  });

  test('WhatsApp: the report and the folder setting', async (t) => {
    if (!HAVE_FAKES) return t.skip('no fakes');
    await openApp(page, '#/connectors');
    await row('whatsapp').locator('[data-wa-report]').click();
    const report = page.locator('[data-dialog="wa-report"] [data-wa-report]');
    await report.waitFor();
    assert.match(await text(report), /## WhatsApp diagnostics/);
    assert.match(await text(report), /list_chats\(\): \d+ чатов/);
    await shot(page, '45-whatsapp-report');
    await page.locator('[data-dialog="wa-report"]').getByRole('button', { name: 'Закрыть' }).click();

    await row('whatsapp').locator('[data-wa-folder]').click();
    const dialog = page.locator('[data-dialog="wa-folder"]');
    await dialog.locator('input').fill('/nonexistent/whatsapp');
    await dialog.getByRole('button', { name: 'Сохранить' }).click();
    await dialog.locator('[data-wa-error]').waitFor();
    assert.match(await text(dialog.locator('[data-wa-error]')), /такой папки нет/);
    await shot(page, '46-whatsapp-folder-refused');
    await dialog.locator('input').fill(FAKES.whatsapp);
    await dialog.getByRole('button', { name: 'Сохранить' }).click();
    await dialog.waitFor({ state: 'detached' });
    await waitState((s) => conn(s, 'whatsapp').ok === true, 'the WhatsApp check on the chosen folder');
  });

  test('speech model: its state on the Connections screen', async () => {
    await openApp(page, '#/connectors');
    const box = page.locator('[data-speech]');
    await box.waitFor();
    const st = await api('GET', '/api/whisper');
    if (!st.body.binaries) {
      await box.getByText('В этой сборке нет программ распознавания').waitFor();
      const r = await api('POST', '/api/whisper/download');
      assert.equal(r.status, 400);
      assert.equal(r.body.detail, 'no_whisper');
    } else {
      await box.locator('[data-speech-state]').waitFor();
    }
    await box.scrollIntoViewIfNeeded();
    await shot(page, '47-speech-model');
  });

  test("what's new is shown once", async () => {
    const about = await api('GET', '/api/whatsnew');
    if (!about.body.releases.some((r) => r.version === about.body.version)) return;
    await api('POST', '/api/settings', { whatsnew_seen: '0.0.1' });
    await openApp(page, '#/connectors');
    const dialog = page.locator('[data-dialog="whatsnew"]');
    await dialog.waitFor();
    assert.match(await text(dialog), new RegExp(`Что нового в версии ${about.body.version.replace(/\./g, '\\.')}`));
    await shot(page, '48-whats-new');
    await dialog.getByRole('button', { name: 'Понятно' }).click();
    for (let i = 0; i < 20 && (await api('GET', '/api/whatsnew')).body.unseen; i++) await new Promise((r) => setTimeout(r, 100));
    await openApp(page, '#/connectors');
    await row('whatsapp').waitFor();
    await page.waitForTimeout(500);
    assert.equal(await dialog.count(), 0);
  });

  // The back-end that announces versions is an outside service; here its answer reaches the page
  // through the real /api/setup answer with the two fields patched in.
  test('update notice, and a version below the minimum blocks the chat', async () => {
    const patchSetup = (extra) =>
      page.route('**/api/setup', async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const real = await route.fetch();
        await route.fulfill({ response: real, json: { ...(await real.json()), ...extra } });
      });
    await patchSetup({ update: { version: '99.0.0', url: 'https://example.invalid/download' } });
    await openApp(page, '#/chat');
    const available = page.locator('[data-update="available"]');
    await available.waitFor();
    assert.match(await text(available), /Доступна новая версия 99\.0\.0/);
    assert.equal(await available.getByRole('link', { name: 'Скачать' }).getAttribute('href'), 'https://example.invalid/download');
    assert.equal(await page.getByRole('textbox', { name: /Спросите о переписке/ }).count(), 1);
    await shot(page, '49-update-available');

    await page.unroute('**/api/setup');
    await patchSetup({ required: '99.0.0' });
    await openApp(page, '#/chat');
    const required = page.locator('[data-update="required"]');
    await required.waitFor();
    assert.match(await text(required), /больше не поддерживается: нужна версия 99\.0\.0/);
    assert.equal(await page.getByRole('textbox', { name: /Спросите о переписке/ }).count(), 0);
    await shot(page, '50-update-required');
    await page.unroute('**/api/setup');
    await openApp(page, '#/chat');
    await page.getByRole('textbox', { name: /Спросите о переписке/ }).waitFor();
  });
});
