// Settings › Model: the user points the assistant at his own model server (a fake that speaks
// only Chat Completions), picks the model from the list it reports, presses Check and reads the
// result; the status line and the spend then speak of his own server, and a question is answered
// by it. Switching it off restores the provider for the suites that follow.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, ask, FAKES, launchReady, openApp, shot } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launchReady());
});
after(async () => {
  await api('POST', '/api/settings', { model_server: { url: '' } });
  await browser?.close();
});

describe('own model server', () => {
  test('address, model, check, status line and a question', { skip: !FAKES.own_model }, async () => {
    await openApp(page, '#/settings');
    const card = page.locator('#model-server');
    await card.waitFor();

    // A public plain-http address is warned about while typed; a loopback one is not.
    await page.locator('#ms-url').fill('http://203.0.113.7:8080/v1');
    await card.locator('.ms-warning').waitFor();
    await page.locator('#ms-url').fill(FAKES.own_model);
    assert.equal(await card.locator('.ms-warning').count(), 0);
    await page.locator('#ms-key').fill('sk-own-e2e-5120');
    await page.locator('#ms-api').selectOption('auto');
    await page.locator('#ms-save').click();

    // The pickers list what the server reports.
    const picker = page.locator('select#ms-model');
    await picker.waitFor();
    const options = await picker.locator('option').allInnerTexts();
    assert.ok(options.includes('qwen2.5-7b-instruct'), options.join(','));
    await picker.selectOption('qwen2.5-7b-instruct');
    await page.waitForFunction(() => !document.querySelector('#ms-check')?.hasAttribute('disabled'));

    await page.locator('#ms-check').click();
    const result = page.locator('#ms-result');
    await page.waitForFunction(() => /вызывает инструменты — можно работать/.test(document.querySelector('#ms-result')?.textContent ?? ''));
    assert.match(await result.innerText(), /\d+ мс/);

    // The key is kept as a secret: the state says only that there is one.
    const st = (await api('GET', '/api/state')).body;
    assert.equal(st.via, 'own server');
    assert.equal(st.model, 'qwen2.5-7b-instruct');
    assert.equal(st.model_server.has_key, true);
    assert.ok(!JSON.stringify(st).includes('sk-own-e2e-5120'));
    assert.equal(await page.locator('#ms-key').inputValue(), '');
    assert.equal(st.priced, false);
    await page.locator('#model-line').waitFor();
    assert.equal(await page.locator('#model-line').innerText(), 'свой сервер · qwen2.5-7b-instruct');
    assert.match(await page.locator('#spent-line').innerText(), /—/);
    await card.scrollIntoViewIfNeeded();
    await shot(page, 'settings-model-server');

    // A question goes to the own server (its fallback from /responses to chat found once).
    await openApp(page);
    await ask(page, 'Проверка своего сервера');
    await page.getByText('Ответ своего сервера.').waitFor({ timeout: 20000 });
  });
});
