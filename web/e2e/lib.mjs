// Shared pieces of the browser suites (web/e2e/*.test.mjs): the server's address and token, the
// fakes, a browser launcher, screenshots and API calls. Every suite runs against the one server
// that web/e2e/run.sh starts, one suite after another.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const URL = process.env.E2E_URL; // http://127.0.0.1:PORT/?t=TOKEN
assert.ok(URL, 'E2E_URL is not set: run web/e2e/run.sh');
export const SCREENS = process.env.E2E_SCREENS ?? 'screens';
export const FAKES = JSON.parse(process.env.E2E_FAKES || '{}');
export const HAVE_FAKES = !!FAKES.model;
export const HOME = process.env.E2E_HOME;
export const ORIGIN = new globalThis.URL(URL).origin;
export const TOKEN = new globalThis.URL(URL).searchParams.get('t');
mkdirSync(SCREENS, { recursive: true });

export const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// A browser with one page in the suite's usual window (1280×800, Russian, light).
export async function launch() {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: FLAGS });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'ru-RU', colorScheme: 'light', deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  return { browser, context, page };
}

// A browser on the page past its first-run screens: the agreement accepted and the "what's new"
// window already seen (it would cover what a suite clicks).
export async function launchReady() {
  const opened = await launch();
  await api('POST', '/api/setup', { eula: true });
  const notes = await api('GET', '/api/whatsnew');
  if (notes.body?.version) await api('POST', '/api/settings', { whatsnew_seen: notes.body.version });
  return opened;
}

export async function shot(p, name) {
  // let fonts and the last paint settle so screenshots are stable
  await p.evaluate(() => document.fonts.ready);
  await p.waitForTimeout(150);
  await p.screenshot({ path: join(SCREENS, `${name}.png`) });
}

export async function api(method, path, body) {
  const res = await fetch(ORIGIN + path, {
    method,
    headers: { 'X-Token': TOKEN, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const type = res.headers.get('content-type') || '';
  return { status: res.status, body: type.includes('json') ? await res.json() : await res.text() };
}

export const text = (loc) => loc.innerText();

// A fresh load every time (a change of the hash alone would keep the old page).
export async function openApp(page, hash = '') {
  await page.goto('about:blank');
  await page.goto(URL + hash);
  await page.locator('.app').waitFor();
}

export async function ask(page, question) {
  const box = page.getByRole('textbox', { name: /Спросите о переписке/ });
  await box.fill(question);
  await box.press('Enter');
}
