// The Integrations section of the Connections screen against the real server and the fake
// Zendesk: connect with a key, reload (the key never reaches the page), a wrong key shows the
// service's refusal without the key, Forget removes every stored key.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FAKES, api, launch, openApp, shot, text } from './lib.mjs';

let browser;
let page;

before(async () => {
  // Past the first-run screens also when this suite runs alone.
  await api('POST', '/api/setup', { eula: true });
  const { body: about } = await api('GET', '/api/about');
  await api('POST', '/api/settings', { whatsnew_seen: about.version, tours_seen: { conn: true, chats: true, chat: true, team: true }, onb_done: true });
  ({ browser, page } = await launch());
});

after(async () => {
  await browser?.close();
});

const card = (name) => page.locator(`[data-integration="${name}"]`);
const field = (name, f) => card(name).locator(`input[name="${f}"]`);
const statusOf = (name) => card(name).locator('[data-int-status]');

describe('integrations', () => {
  test('connect Zendesk, reload, wrong key, forget', async (t) => {
    if (!FAKES.zendesk) return t.skip('no business fakes');
    const zd = FAKES.zendesk;
    await openApp(page, '#/connectors');
    await card('zendesk').waitFor();
    for (const name of ['pipedrive', 'jira', 'engine']) assert.equal(await card(name).count(), 1, name);
    assert.equal(await statusOf('zendesk').getAttribute('data-int-status'), 'none');

    await field('zendesk', 'subdomain').fill(`https://${zd.subdomain}.zendesk.com/`);
    await field('zendesk', 'email').fill(zd.email);
    await field('zendesk', 'token').fill(zd.token);
    await card('zendesk').locator('[data-int-save]').click();
    await card('zendesk').locator('[data-int-status="ok"]').waitFor();
    assert.match(await text(statusOf('zendesk')), /агент Anna/);
    // The capability card follows (the server rechecks it in the background).
    await page.waitForFunction(() => /Anna/.test(document.querySelector('[data-cap="support"]')?.textContent ?? ''), null, { timeout: 15000 });
    await shot(page, 'integrations');

    // After a reload the key is only "set": never in the page nor in the state answer.
    await openApp(page, '#/connectors');
    await card('zendesk').locator('[data-int-status="ok"]').waitFor();
    assert.equal(await field('zendesk', 'token').inputValue(), '');
    assert.equal(await field('zendesk', 'token').getAttribute('data-secret-set'), '1');
    assert.equal(await field('zendesk', 'subdomain').inputValue(), zd.subdomain);
    assert.ok(!(await page.content()).includes(zd.token), 'the key is not in the page');
    const st = await api('GET', '/api/state');
    assert.ok(!JSON.stringify(st.body).includes(zd.token), 'the key is not in the state answer');

    // A wrong key: the service's refusal, without the key.
    const wrong = 'wrong-key-0000-1111-2222';
    await field('zendesk', 'token').fill(wrong);
    await card('zendesk').locator('[data-int-save]').click();
    await card('zendesk').locator('[data-int-status="error"]').waitFor();
    const refusal = await text(statusOf('zendesk'));
    assert.match(refusal, /zendesk HTTP 401/);
    assert.ok(!refusal.includes(wrong), refusal);
    await shot(page, 'integrations-refused');

    // Forget asks first, then removes every key of the card.
    await card('zendesk').locator('[data-int-forget]').click();
    await card('zendesk').locator('[data-int-confirm]').waitFor();
    await card('zendesk').locator('[data-int-forget-yes]').click();
    await card('zendesk').locator('[data-int-status="none"]').waitFor();
    assert.equal(await field('zendesk', 'subdomain').inputValue(), '');
    const after = await api('GET', '/api/integrations');
    assert.equal(after.body.items[0].configured, false);
    assert.equal(after.body.items[0].values.token, false);
  });
});
