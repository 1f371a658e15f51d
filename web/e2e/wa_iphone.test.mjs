// WhatsApp from an iPhone on the Connections screen: a backup made now (a fake idevicebackup2 on
// the server's PATH prints progress and writes a backup folder, or fails as a phone would) and an
// existing backup folder; the encrypted backup's password is asked in the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FAKES, HAVE_FAKES, api, launchReady, openApp, shot, text } from './lib.mjs';

const UDID = '00008030-001A2B3C4D5E';
const PASSWORD = 'пароль копии';
// The server's PATH begins with this folder (run.sh).
const BIN = join(dirname(process.env.E2E_USER_HOME || '/nonexistent'), 'bin');
const FAKES_BIN = join(process.env.E2E_BUILD || '', 'kelvory_e2e_fakes');

let browser;
let page;
let work;

const setMode = (mode, src = '') => {
  writeFileSync(join(BIN, 'idevicebackup2.mode'), mode);
  writeFileSync(join(BIN, 'idevicebackup2.src'), src);
};

before(async () => {
  ({ browser, page } = await launchReady());
  work = mkdtempSync(join(tmpdir(), 'wa-iphone-'));
  mkdirSync(BIN, { recursive: true });
  // idevicebackup2 [-u UDID] [-n] backup DIR: the mode file decides what the "phone" does.
  writeFileSync(
    join(BIN, 'idevicebackup2'),
    `#!/bin/sh
here="$(dirname "$0")"
mode="$(cat "$here/idevicebackup2.mode")"
for a; do dir="$a"; done
case "$mode" in
  nodevice) echo "No device found."; exit 1;;
  trust) echo "ERROR: Could not connect to lockdownd: Pairing dialog response pending (-19)"; exit 1;;
esac
echo "Backup directory is \\"$dir\\""
echo "Starting backup..."
for p in 0 20 40 60 80 100; do printf '[=====               ] %d%% Finished\\r' "$p"; sleep 0.4; done
echo
mkdir -p "$dir"
cp -R "$(cat "$here/idevicebackup2.src")" "$dir/${UDID}"
echo "Backup Successful."
`,
  );
  writeFileSync(join(BIN, 'idevice_id'), `#!/bin/sh\n[ "$1" = "-l" ] && echo "${UDID}"\nexit 0\n`);
  chmodSync(join(BIN, 'idevicebackup2'), 0o755);
  chmodSync(join(BIN, 'idevice_id'), 0o755);
});

after(async () => {
  // Later suites read the fake WhatsApp container itself again.
  await api('POST', '/api/wa_backup/schedule', { every_h: 0 });
  if (FAKES.whatsapp) await api('POST', '/api/connectors/whatsapp', { container: FAKES.whatsapp });
  await browser?.close();
});

async function waitJob(pred, what, timeout = 30000) {
  const until = Date.now() + timeout;
  for (;;) {
    const st = (await api('GET', '/api/wa_backup')).body;
    if (pred(st)) return st;
    if (Date.now() > until) assert.fail(`timed out waiting for ${what}: ${JSON.stringify(st)}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

async function openDialog() {
  await openApp(page, '#/connectors');
  await page.locator('.conn[data-connector="whatsapp"] [data-wa-iphone]').click();
  const dialog = page.locator('[data-dialog="wa-iphone"]');
  await dialog.waitFor();
  return dialog;
}

describe('WhatsApp from iPhone', () => {
  test('the phone missing or not trusting this computer gives its own message', async (t) => {
    if (!HAVE_FAKES) return t.skip('no fakes');
    const dialog = await openDialog();
    await dialog.locator(`select[name="wa-device"] option[value="${UDID}"]`).waitFor({ state: 'attached' });
    for (const [mode, words] of [
      ['nodevice', /iPhone не найден/],
      ['trust', /Доверять этому компьютеру/],
    ]) {
      setMode(mode);
      await dialog.locator('[data-wa-start]').click();
      await dialog.locator('[data-wa-line="error"]').waitFor();
      await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('[data-wa-line="error"]')?.textContent ?? ''), words.source);
      assert.match(await text(dialog.locator('[data-wa-line="error"]')), words);
    }
    await shot(page, 'wa-iphone-trust');
  });

  test('a backup made now: progress, the encrypted backup asks for its password, chats come in', async (t) => {
    if (!HAVE_FAKES || !FAKES.whatsapp) return t.skip('no fakes');
    const src = join(work, 'enc', UDID);
    execFileSync(FAKES_BIN, ['--wa-backup', FAKES.whatsapp, src, PASSWORD]);
    setMode('ok', src);
    const dialog = await openDialog();
    await dialog.locator('[data-wa-start]').click();
    await dialog.locator('[data-wa-progress="backup"]').waitFor();
    await page.waitForFunction(() => /Копия с телефона… [1-9]\d*%/.test(document.querySelector('[data-wa-line="backup"]')?.textContent ?? ''));
    await shot(page, 'wa-iphone-progress');

    const pwd = dialog.locator('input[name="wa-password"]');
    await pwd.waitFor({ timeout: 20000 });
    await pwd.fill('не тот');
    await dialog.getByRole('button', { name: 'Продолжить' }).click();
    await dialog.locator('[data-wa-line="password"]').waitFor({ timeout: 20000 });
    assert.match(await text(dialog.locator('[data-wa-line="password"]')), /Неверный пароль/);
    assert.equal(await pwd.inputValue(), '', 'the password is not kept in the page');

    await pwd.fill(PASSWORD);
    await dialog.getByRole('button', { name: 'Продолжить' }).click();
    await dialog.locator('[data-wa-line="done"]').waitFor({ timeout: 20000 });
    const st = await waitJob((s) => s.phase === 'done' && s.backup, 'the extraction');
    assert.equal(st.backup.encrypted, true);
    assert.ok(!JSON.stringify(st).includes(PASSWORD));
    await dialog.locator('[data-wa-current]').waitFor();
    // The phone was reachable: a scheduled backup is offered.
    await dialog.locator('select[name="wa-every"]').selectOption('24');
    await waitJob((s) => s.schedule?.every_h === 24, 'the schedule');
    await shot(page, 'wa-iphone-done');

    // The source now reads the container taken out of the backup, and its chats are listed.
    const report = await api('GET', '/api/diagnostics/whatsapp');
    assert.match(report.body.report, new RegExp(`container: есть \\(.*/wa_backup/${UDID}\\)`));
    const chats = await api('GET', '/api/chats?source=whatsapp');
    assert.equal(chats.status, 200);
    assert.ok(JSON.stringify(chats.body).includes('79990000001@s.whatsapp.net'), JSON.stringify(chats.body).slice(0, 300));
  });

  test('an existing plain backup folder', async (t) => {
    if (!HAVE_FAKES || !FAKES.whatsapp) return t.skip('no fakes');
    const src = join(work, 'plain', UDID);
    execFileSync(FAKES_BIN, ['--wa-backup', FAKES.whatsapp, src]);
    const dialog = await openDialog();
    await dialog.locator('input[name="wa-backup-folder"]').fill(join(work, 'nothing-here'));
    await dialog.locator('[data-wa-use]').click();
    await dialog.locator('[data-wa-error]').waitFor();
    assert.match(await text(dialog.locator('[data-wa-error]')), /не папка резервной копии/);

    const before = (await api('GET', '/api/wa_backup')).body.finished;
    await dialog.locator('input[name="wa-backup-folder"]').fill(src);
    await dialog.locator('[data-wa-use]').click();
    const st = await waitJob((s) => s.finished > before && !s.running, 'the extraction');
    assert.equal(st.phase, 'done', JSON.stringify(st));
    assert.equal(st.backup.encrypted, false);
    await dialog.locator('[data-wa-line="done"]').waitFor();
  });
});
