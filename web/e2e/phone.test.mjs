// Settings › Phone: without a back-end Pair shows the "no server" refusal; against a second server
// whose back-end (the fake relay, HTTP and WebSocket on one port) grants the relay, Pair shows a
// QR code that decodes (zbarimg) to the shown string, the card turns connected when the relay
// accepts the link, and Unpair behind its confirmation empties it.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, chmodSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { api, launch, openApp, shot } from './lib.mjs';

const BUILD = process.env.E2E_BUILD;
let browser;
let page;
const children = [];
let tmp;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The first line of a child's output that matches `re`.
function lineOf(child, re, ms = 20000) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('no line matching ' + re)), ms);
    child.stdout.on('data', (d) => {
      buf += d.toString();
      const m = buf.match(re);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
  });
}

async function past_first_run(origin, token) {
  const call = (method, path, body) =>
    fetch(origin + path, { method, headers: { 'X-Token': token, 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) }).then((r) => r.json());
  await call('POST', '/api/setup', { eula: true });
  const about = await call('GET', '/api/about');
  await call('POST', '/api/settings', { whatsnew_seen: about.version, tours_seen: { conn: true, chats: true, chat: true, team: true }, onb_done: true });
}

before(async () => {
  await api('POST', '/api/setup', { eula: true });
  const { body: about } = await api('GET', '/api/about');
  await api('POST', '/api/settings', { whatsnew_seen: about.version, tours_seen: { conn: true, chats: true, chat: true, team: true }, onb_done: true });
  ({ browser, page } = await launch());
});

after(async () => {
  await browser?.close();
  for (const c of children.reverse()) {
    c.stdin?.end();
    c.kill('SIGTERM');
  }
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

describe('phone', () => {
  test('no back-end: Pair is refused with the server text', async () => {
    await openApp(page, '#/settings');
    const card = page.getByTestId('phone-card');
    await card.scrollIntoViewIfNeeded();
    await page.getByTestId('phone-pair').click();
    const refused = page.getByTestId('phone-refused');
    await refused.waitFor();
    assert.match(await refused.innerText(), /сервер не настроен/);
    assert.equal(await page.getByTestId('phone-qr').count(), 0);
  });

  test('pair by QR, connected through the relay, unpair', async (t) => {
    if (!BUILD) return t.skip('E2E_BUILD not set');
    tmp = mkdtempSync(join(tmpdir(), 'kelvory-phone-'));
    const fakes = spawn(join(BUILD, 'kelvory_e2e_fakes'), ['--relay'], { stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(fakes);
    const base = JSON.parse((await lineOf(fakes, /\{.*\}\n/))[0]).base;

    const home = join(tmp, 'home');
    const bin = join(tmp, 'bin');
    mkdirSync(join(home, 'data'), { recursive: true });
    mkdirSync(bin, { recursive: true });
    mkdirSync(join(tmp, 'userhome'), { recursive: true });
    writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
    chmodSync(join(bin, 'xdg-open'), 0o755);
    const port = await freePort();
    const env = { ...process.env, BREVANT_HOME: home, HOME: join(tmp, 'userhome'), PATH: `${bin}:${process.env.PATH}`, BREVANT_BASE_URL: base, BREVANT_API_KEY: 'e2e-key', OPENAI_API_KEY: '', TZ: 'Europe/Moscow' };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const server = spawn(join(BUILD, 'kelvory'), ['serve', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(server);
    const url = (await lineOf(server, new RegExp(`http://127\\.0\\.0\\.1:${port}/\\?t=[A-Za-z0-9_-]+`)))[0];
    const origin = new URL(url).origin;
    const token = new URL(url).searchParams.get('t');
    await past_first_run(origin, token);

    await page.goto('about:blank');
    await page.goto(url + '#/settings');
    await page.locator('.app').waitFor();
    const card = page.getByTestId('phone-card');
    await card.scrollIntoViewIfNeeded();
    assert.equal(await page.getByTestId('phone-state').getAttribute('data-paired'), 'no');
    await page.getByTestId('phone-pair').click();
    const qr = page.getByTestId('phone-qr');
    await qr.waitFor();
    const shown = await page.getByTestId('phone-string').inputValue();
    assert.match(shown, /^kelvory:\/\/pair\?v=1&relay=http:\/\/127\.0\.0\.1:\d+&mac=[0-9a-f]{16}&secret=[A-Za-z0-9_-]{43}$/);

    // The QR code decodes to exactly the shown string.
    const src = await qr.getAttribute('src');
    assert.ok(src.startsWith('data:image/png;base64,'));
    const png = join(tmp, 'qr.png');
    writeFileSync(png, Buffer.from(src.slice('data:image/png;base64,'.length), 'base64'));
    const decoded = execFileSync('zbarimg', ['--raw', '-q', png]).toString().trim();
    assert.equal(decoded, shown);

    // The relay accepts the link: the card turns connected (the card polls every 3 s).
    await page.locator('[data-testid="phone-state"][data-connected="yes"]').waitFor({ timeout: 20000 });
    await shot(page, 'settings-phone');

    // Opening the pairing again shows the same code.
    await page.getByTestId('phone-pair').click();
    await page.waitForTimeout(300);
    assert.equal(await page.getByTestId('phone-string').inputValue(), shown);

    await page.getByTestId('phone-unpair').click();
    await page.getByTestId('phone-unpair-yes').click();
    await page.locator('[data-testid="phone-state"][data-paired="no"][data-connected="no"]').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('phone-qr').count(), 0);
  });
});
