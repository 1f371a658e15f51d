// The page when things go less than smoothly: an answer cut at the model's length limit, a page
// reloaded while an answer runs, requests the server cannot use.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ORIGIN, TOKEN, HAVE_FAKES, api, ask, launch, openApp, shot } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launch());
  await api('POST', '/api/setup', { eula: true }); // when this suite runs alone, past the first-run screens
});

after(async () => {
  await browser?.close();
});

// The server is shared by the suites: wait until no turn holds it.
async function idle() {
  for (let i = 0; i < 100; i++) {
    const st = await api('GET', '/api/state');
    if (!st.body.busy) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail('a turn is still running');
}

describe('robustness', () => {
  test('an answer cut at the length limit is kept and says so', async () => {
    assert.ok(HAVE_FAKES, 'kelvory_e2e_fakes is built');
    await idle();
    await openApp(page);
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await ask(page, 'Разбери переписку без ограничений');
    const answer = page.locator('.msg-assistant').last();
    await answer.getByText('Первая — поставка оборудования').waitFor({ timeout: 30000 });
    await page.locator('.pill-live').waitFor({ state: 'detached', timeout: 30000 });
    await answer.locator('.cut-note').getByText(/модель упёрлась в предел длины/).waitFor();
    assert.equal(await page.locator('.notice-error').count(), 0, 'no error is shown');
    await shot(page, 'robust-01-cut-answer');

    // Saved with the reason; the line is there after a reload too.
    const id = page.url().match(/#\/c\/([0-9a-f]{12})$/)[1];
    const saved = (await api('GET', `/api/conversations/${id}`)).body.messages.at(-1);
    assert.equal(saved.incomplete, 'max_output_tokens');
    assert.match(saved.text, /Первая — поставка оборудования$/);
    await openApp(page, `#/c/${id}`);
    await page.locator('.msg-assistant .cut-note').waitFor();
  });

  test('an answer whose stream breaks off keeps what was shown, with a line that says so', async () => {
    assert.ok(HAVE_FAKES, 'kelvory_e2e_fakes is built');
    await idle();
    await openApp(page);
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await ask(page, 'Ответ, который оборвётся');
    const answer = page.locator('.msg-assistant').last();
    await answer.locator('.cut-note').getByText(/Связь с моделью прервалась/).waitFor({ timeout: 30000 });
    assert.match(await answer.innerText(), /Начало ответа: поставка сдвигается/);
    const id = page.url().match(/#\/c\/([0-9a-f]{12})$/)[1];
    const saved = (await api('GET', `/api/conversations/${id}`)).body.messages.at(-1);
    assert.equal(saved.incomplete, 'stream');
    await shot(page, 'robust-03-broken-stream');
  });

  test('a page reloaded during an answer follows the turn and shows the answer when it ends', async () => {
    assert.ok(HAVE_FAKES, 'kelvory_e2e_fakes is built');
    await idle();
    await openApp(page);
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await ask(page, 'Расскажи неспешно про поставку');
    await page.locator('.msg-assistant').last().getByText('Собираю сведения').waitFor({ timeout: 30000 });
    await page.waitForFunction(() => /#\/c\/[0-9a-f]{12}$/.test(location.hash));
    const id = page.url().match(/#\/c\/([0-9a-f]{12})$/)[1];

    await page.reload();
    await page.locator('.app').waitFor();
    // The question is there, the answer is on its way.
    await page.locator('.msg-user').last().getByText('Расскажи неспешно про поставку').waitFor();
    await page.locator('.msg-assistant.followed').waitFor({ timeout: 10000 });
    assert.equal(await page.locator('.pill-live').count(), 1);
    await shot(page, 'robust-02-following-a-turn');
    await page.locator('.msg-assistant').last().getByText('поставка сдвигается на неделю').waitFor({ timeout: 20000 });
    await page.locator('.msg-assistant.followed').waitFor({ state: 'detached' });
    assert.match(page.url(), new RegExp(`#/c/${id}$`));
  });

  test('bodies that are not JSON objects get 400 with a detail', async () => {
    for (const path of ['/api/chat', '/api/confirm', '/api/settings']) {
      for (const body of ['[]', 'null', '7', '"x"', '{"a":', '['.repeat(70) + ']'.repeat(70)]) {
        const res = await fetch(ORIGIN + path, {
          method: 'POST',
          headers: { 'X-Token': TOKEN, 'Content-Type': 'application/json' },
          body,
        });
        assert.equal(res.status, 400, `${path} ${body.slice(0, 12)}`);
        const j = await res.json();
        assert.ok(j.detail, `${path} answers with a detail`);
      }
    }
  });
});
