// Search by meaning in Settings: the embedding model's download moves its bar, the fake host's
// bytes fail their checksum and the error shows; model files put in the data home by hand make the
// block ready.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { api, HAVE_FAKES, HOME, launchReady, openApp, shot, text } from './lib.mjs';

const FIXTURE = process.env.E2E_EMBED_FIXTURE ?? '';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launchReady());
});
after(async () => {
  await browser?.close();
});

describe('search by meaning', () => {
  test('download with progress, checksum error, then ready', { skip: !HAVE_FAKES }, async () => {
    await openApp(page, '#/settings');
    const box = page.locator('[data-meaning]');
    await box.waitFor();
    const st = await api('GET', '/api/embed');
    assert.equal(st.status, 200);
    assert.equal(st.body.runtime, true, 'the runtime library of scripts/setup');
    assert.equal(st.body.ready, false);

    // The first sync's extras may have started the download already, and it may have ended in
    // its checksum error by the time the page shows: the button starts another one.
    const progress = box.locator('[data-meaning-progress]');
    for (let i = 0; i < 3 && !(await progress.isVisible()); i++) {
      await box.getByRole('button', { name: 'Скачать модель' }).click({ timeout: 5000 }).catch(() => undefined);
      await progress.waitFor({ timeout: 10000 }).catch(() => undefined);
    }
    await progress.waitFor();
    // The bar moves while the slow bytes arrive.
    const bar = box.locator('[role="progressbar"]');
    await page.waitForFunction(() => Number(document.querySelector('[data-meaning] [role="progressbar"]')?.getAttribute('aria-valuenow') ?? 0) > 0);
    assert.match(await text(progress), /tokenizer\.json: загружено/);
    await bar.scrollIntoViewIfNeeded();
    await shot(page, '60-meaning-download');

    const error = box.locator('[data-meaning-error]');
    await error.waitFor({ timeout: 30000 });
    assert.match(await text(error), /checksum mismatch/);
    await shot(page, '61-meaning-checksum');
    assert.equal(existsSync(join(HOME, 'models', 'e5', 'tokenizer.json')), false);
    assert.equal(existsSync(join(HOME, 'models', 'e5', 'tokenizer.part')), false);

    // The files, put in place by hand, are used as they are.
    const dir = join(HOME, 'models', 'e5');
    mkdirSync(dir, { recursive: true });
    copyFileSync(join(FIXTURE, 'model.onnx'), join(dir, 'model.onnx'));
    copyFileSync(join(FIXTURE, 'tokenizer.json'), join(dir, 'tokenizer.json'));
    await openApp(page, '#/settings');
    await box.locator('[data-meaning-ready]').waitFor();
    assert.match(await text(box), /Модель установлена/);
    const ready = await api('GET', '/api/embed');
    assert.equal(ready.body.available, true);
    await box.scrollIntoViewIfNeeded();
    await shot(page, '62-meaning-ready');
  });
});
