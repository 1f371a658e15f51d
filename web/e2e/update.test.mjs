// The update banner against a server run from a temporary install tree with a test key: the
// offer with Install, the download's progress, a tampered release's error with Retry, then a
// good release: "restarting…", the trees exchanged, and the page back on the restarted server.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { generateKeyPairSync, sign } from 'node:crypto';
import { chmodSync, cpSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch, shot } from './lib.mjs';

const BUILD = process.env.E2E_BUILD;
const NEXT = '9.9.9';

let browser;
let page;
let backend;
let server;
let root;
let work;
let serveGood = false;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

before(async () => {
  if (!BUILD) return;
  ({ browser, page } = await launch());
  // Beside the build, so the program can be hard-linked into the tree.
  root = mkdtempSync(join(BUILD, 'e2e-update-'));
  work = mkdtempSync(join(BUILD, 'e2e-update-work-'));
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pub = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
  const tree = join(root, 'kelvory-app');
  mkdirSync(tree);
  try {
    linkSync(join(BUILD, 'kelvory'), join(tree, 'kelvory'));
  } catch {
    copyFileSync(join(BUILD, 'kelvory'), join(tree, 'kelvory'));
  }
  cpSync(join(BUILD, 'static'), join(tree, 'static'), { recursive: true });
  const version = execFileSync(join(tree, 'kelvory'), ['--version']).toString().trim();
  writeFileSync(join(tree, 'install.json'), JSON.stringify({ version, update_key: pub }));

  // The release: its program starts the build's server again (from the same address, with the
  // handed-over token), so the page can come back to it.
  const rel = join(work, 'rel', `kelvory-${NEXT}`);
  mkdirSync(join(rel, 'static'), { recursive: true });
  // It notes its process id (exec keeps it), so the suite can end it.
  writeFileSync(join(rel, 'kelvory'), `#!/bin/sh\necho $$ > "${join(work, 'successor.pid')}"\nexec "${join(BUILD, 'kelvory')}" "$@"\n`);
  chmodSync(join(rel, 'kelvory'), 0o755);
  writeFileSync(join(rel, 'install.json'), JSON.stringify({ version: NEXT, update_key: pub }));
  writeFileSync(join(rel, 'static', 'index.html'), '<p>new</p>');
  // Padding, so the download takes a few pieces.
  writeFileSync(join(rel, 'static', 'pad.bin'), Buffer.alloc(600_000, 7));
  execFileSync('tar', ['-C', join(work, 'rel'), '-czf', join(work, 'app.tar.gz'), `kelvory-${NEXT}`]);
  const good = readFileSync(join(work, 'app.tar.gz'));
  const tampered = Buffer.from(good);
  tampered[Math.floor(tampered.length / 2)] ^= 0x01;
  const sig = sign(null, good, privateKey).toString('base64');

  const backendPort = await freePort();
  const origin = `http://127.0.0.1:${backendPort}`;
  backend = createServer((req, res) => {
    if (req.url === '/v1/version') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ latest_version: NEXT, download_url: `${origin}/rel/app.tar.gz` }));
    } else if (req.url === '/rel/app.tar.gz') {
      const body = serveGood ? good : tampered;
      res.setHeader('Content-Type', 'application/gzip');
      res.setHeader('Content-Length', String(body.length));
      // Twenty slow pieces: the progress is seen.
      const piece = Math.ceil(body.length / 20);
      let off = 0;
      const next = () => {
        if (off >= body.length) return res.end();
        res.write(body.subarray(off, off + piece));
        off += piece;
        setTimeout(next, 150);
      };
      next();
    } else if (req.url === '/rel/app.tar.gz.sig') {
      res.end(sig);
    } else {
      res.statusCode = 404;
      res.end('{}');
    }
  });
  await new Promise((r) => backend.listen(backendPort, '127.0.0.1', r));

  const home = join(work, 'home');
  mkdirSync(join(home, 'data'), { recursive: true });
  mkdirSync(join(work, 'bin'));
  mkdirSync(join(work, 'tmp'));
  writeFileSync(join(work, 'bin', 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(work, 'bin', 'xdg-open'), 0o755);
  const port = await freePort();
  const env = { ...process.env, BREVANT_HOME: home, BREVANT_BASE_URL: `${origin}/v1`, TMPDIR: join(work, 'tmp'), PATH: `${join(work, 'bin')}:${process.env.PATH}` };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.KELVORY_STATIC;
  server = spawn(join(tree, 'kelvory'), ['serve', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  server.stdout.on('data', (d) => (out += d));
  server.stderr.on('data', () => undefined);
  const url = await until(() => out.match(/http:\/\/127\.0\.0\.1:\d+\/\?t=[A-Za-z0-9_-]+/)?.[0], 30000, 'the server address');
  const token = new URL(url).searchParams.get('t');
  const call = (method, path, body) =>
    fetch(`http://127.0.0.1:${port}${path}`, { method, headers: { 'X-Token': token, 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
  await call('POST', '/api/setup', { eula: true });
  const notes = await (await call('GET', '/api/whatsnew')).json();
  if (notes.version) await call('POST', '/api/settings', { whatsnew_seen: notes.version });
  server.url = url;
  server.tree = tree;
});

after(async () => {
  await browser?.close();
  backend?.close();
  if (server && server.exitCode === null) server.kill('SIGKILL');
  // The restarted server, by the process id it noted.
  const pidFile = work && join(work, 'successor.pid');
  if (pidFile && existsSync(pidFile)) {
    try {
      process.kill(Number(readFileSync(pidFile, 'utf8').trim()), 'SIGTERM');
    } catch {
      /* already ended */
    }
  }
  if (root) rmSync(root, { recursive: true, force: true });
  if (root) rmSync(root + '.old', { recursive: true, force: true });
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('update banner', () => {
  test('install, a tampered release, retry, restart', { skip: !BUILD }, async () => {
    await page.goto(server.url);
    // The offer: the "new version" notice with Install (one notice, not two).
    const offer = page.locator('[data-update="available"]');
    await offer.getByRole('button', { name: 'Установить' }).waitFor();
    assert.match(await offer.innerText(), new RegExp(`${NEXT.replaceAll('.', '\\.')}`));
    assert.equal(await page.locator('.update-banner').count(), 0);
    await shot(page, 'update-offer');

    const banner = page.locator('.update-banner');
    await offer.getByRole('button', { name: 'Установить' }).click();
    await page.locator('.update-banner[data-update-stage="download"] progress').waitFor();
    await shot(page, 'update-progress');
    await page.locator('.update-banner[data-update-stage="error"]').waitFor({ timeout: 60000 });
    assert.match(await banner.innerText(), /signature does not match/);
    await shot(page, 'update-error');
    assert.equal(existsSync(server.tree + '.new'), false);

    serveGood = true;
    const exited = new Promise((r) => server.once('exit', (code) => r(code)));
    await banner.getByRole('button', { name: 'Повторить' }).click();
    await page.locator('.update-banner[data-update-stage="restart"]').waitFor({ timeout: 60000 });
    assert.match(await banner.innerText(), /перезапускаюсь/);
    await shot(page, 'update-restarting');
    assert.equal(await exited, 0);
    assert.equal(JSON.parse(readFileSync(join(server.tree, 'install.json'), 'utf8')).version, NEXT);
    assert.ok(existsSync(join(server.tree + '.old', 'kelvory')));

    // The page reloads itself once the restarted server answers with the same token.
    await page.waitForEvent('load', { timeout: 90000 });
    await page.locator('.app').waitFor({ timeout: 30000 });
    await page.locator('[data-update="available"]').waitFor({ timeout: 30000 });
    assert.equal(await page.locator('.update-banner').count(), 0);
  });
});
