// "Start at login" in Settings: the switch writes the desktop session's autostart entry that
// starts the application hidden, and switching it off removes the entry.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { api, launchReady, openApp, shot } from './lib.mjs';

const ENTRY = join(process.env.E2E_USER_HOME ?? '', '.config', 'autostart', 'kelvory-assistant.desktop');

let browser;
let page;

before(async () => {
  ({ browser, page } = await launchReady());
});
after(async () => {
  await browser?.close();
});

describe('start at login', () => {
  test('the switch writes and removes the autostart entry', { skip: !process.env.E2E_USER_HOME }, async () => {
    await openApp(page, '#/settings');
    const sw = page.getByRole('switch', { name: 'Запускать при входе в систему' });
    await sw.waitFor();
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    await sw.click();
    await page.waitForFunction(
      () => document.querySelector('[role="switch"][aria-label="Запускать при входе в систему"]')?.getAttribute('aria-checked') === 'true',
    );
    await shot(page, 'settings-start-at-login');
    assert.ok(existsSync(ENTRY), ENTRY);
    assert.match(readFileSync(ENTRY, 'utf8'), /^Exec=.*kelvory --minimized$/m);
    assert.equal((await api('GET', '/api/state')).body.start_at_login, true);

    await sw.click();
    await page.waitForFunction(
      () => document.querySelector('[role="switch"][aria-label="Запускать при входе в систему"]')?.getAttribute('aria-checked') === 'false',
    );
    assert.equal(existsSync(ENTRY), false);
  });
});
