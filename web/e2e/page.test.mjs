// The page in a real browser against the real server (web/e2e/run.sh starts both).
// Every screen is saved as a screenshot under E2E_SCREENS.
//
// Scenarios marked test.skip wait for a tool or a fake that is not there yet; the comment above
// each names what it needs.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { FAKES, HAVE_FAKES, ORIGIN, TOKEN, URL, api, ask as askIn, launch, openApp as openIn, shot, text } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launch());
});

after(async () => {
  await browser?.close();
});

const openApp = (hash = '') => openIn(page, hash);
const ask = (question) => askIn(page, question);

describe('page', () => {
  test('opens only with the token and carries it in its own requests', async () => {
    const bare = await fetch(ORIGIN + '/');
    assert.equal(bare.status, 401);
    const wrong = await fetch(ORIGIN + '/?t=wrong');
    assert.equal(wrong.status, 401);

    const seen = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/conversations')) seen.push(r.headers()['x-token']);
    });
    await openApp();
    const html = await page.content();
    assert.ok(!html.includes('__TOKEN__'), 'the placeholder was replaced');
    assert.equal(await page.title(), 'Kelvory Assistant');
    await page.waitForFunction(() => document.querySelectorAll('.conv, .setup').length > 0);
    if (seen.length) assert.equal(seen[0], TOKEN);
  });

  test('first run: agreement, access to the model, sources', async () => {
    await openApp();
    await page.locator('.setup').waitFor();
    const eula = page.locator('.eula');
    await eula.getByText('Пользовательское соглашение').first().waitFor();
    assert.equal(await eula.locator('script').count(), 0);
    await shot(page, '01-setup-agreement');

    await page.getByRole('button', { name: 'Принимаю' }).click();
    await page.getByText('Ассистенту нужен доступ к языковой модели').waitFor();
    assert.ok((await text(page.locator('.access'))).includes('OPENAI_API_KEY'));
    await shot(page, '02-setup-access');

    await page.getByRole('button', { name: 'Продолжить' }).click();
    await page.locator('.conn[data-connector="whatsapp"]').waitFor();
    await shot(page, '03-setup-sources');
    await page.getByRole('button', { name: 'Готово' }).click();
    await page.locator('.sidebar').waitFor();

    const setup = await api('GET', '/api/setup');
    assert.equal(setup.body.eula, true, 'the agreement is stored as accepted');
    await page.reload();
    await page.locator('.sidebar').waitFor(); // no set-up screens any more
  });

  test('conversations: list, search, switch; Markdown with citation chips and the source panel', async () => {
    await openApp();
    const list = page.locator('.conv-list');
    await list.getByText('Итоги недели по проекту «Северный»').waitFor();
    assert.deepEqual(
      await list.locator('.conv-group-title').allInnerTexts(),
      ['Сегодня', 'Вчера', 'Раньше'],
    );
    await shot(page, '04-chat-empty');

    // search over the message texts shows a snippet
    await page.getByRole('searchbox', { name: 'Поиск по диалогам' }).fill('προμηθευτ');
    await list.locator('.conv').first().waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.conv').length === 1);
    assert.match(await text(list), /Σύνοψη για τον προμηθευτή/);
    await page.getByRole('searchbox', { name: 'Поиск по диалогам' }).fill('смету');
    await page.waitForFunction(() => [...document.querySelectorAll('.conv-title')].some((e) => e.textContent.includes('Смета для Анны')));
    await page.getByRole('searchbox', { name: 'Поиск по диалогам' }).fill('');
    // three seeded conversations and the analyst's card of team.test
    await page.waitForFunction(() => document.querySelectorAll('.conv').length === 4);

    await list.getByText('Итоги недели по проекту «Северный»').click();
    const answer = page.locator('.msg-assistant').last();
    await answer.locator('table').waitFor();
    assert.equal(await answer.locator('h3').innerText(), 'Главное за неделю');
    assert.equal(await answer.locator('strong').first().innerText(), 'Поставка оборудования');
    // the model's raw HTML and script links stay text
    assert.equal(await page.locator('.md script').count(), 0);
    assert.equal(await page.locator('.md a[href^="javascript"]').count(), 0);
    assert.match(await text(answer), /<script>alert\(1\)<\/script>/);
    const chips = answer.locator('button.cite');
    assert.deepEqual(await chips.allInnerTexts(), ['1', '2', '3']);
    assert.match(page.url(), /#\/c\/a1b2c3d4e5f6$/);
    await shot(page, '05-chat-conversation');

    await chips.nth(2).click();
    const panel = page.locator('aside.panel');
    await panel.waitFor();
    assert.match(await panel.innerText(), /Источник 3/);
    // With the message endpoint the panel shows the cited message among its neighbours;
    // without it, the reference.
    await page.waitForFunction(() => document.querySelector('.panel .line.cited, .panel [data-ref]'));
    if (await panel.locator('[data-ref]').count()) {
      assert.match(await panel.locator('[data-ref]').innerText(), /^whatsapp:.+:3$/);
    } else {
      assert.match(await panel.locator('.line.cited').innerText(), /240 000/);
    }
    await shot(page, '06-chat-source-panel');
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });

    // "The answer is incomplete": the report goes to the server, which has no back-end here.
    const reports = [];
    page.on('request', (r) => r.url().includes('/api/feedback') && reports.push(r.postDataJSON()));
    await answer.getByRole('button', { name: 'Ответ неполный' }).click();
    await answer.getByRole('textbox', { name: /Чего не хватает/ }).fill('нет сроков');
    await answer.getByRole('button', { name: 'Отправить' }).click();
    await answer.getByText('Не удалось отправить').waitFor();
    assert.equal(reports.length, 1);
    assert.equal(reports[0].conversation_id, 'a1b2c3d4e5f6');
    assert.equal(reports[0].comment, 'нет сроков');
    assert.ok(reports[0].answer_head.length > 0 && reports[0].answer_head.length <= 120);

    // switching conversations
    await list.getByText('Смета для Анны').click();
    await page.getByText('Анна ждёт обновлённую смету к встрече в пятницу.').waitFor();
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await page.getByText('Чем помочь?').waitFor();
  });

  test('ask a question: the answer streams in with a citation chip that opens the message', async () => {
    assert.ok(HAVE_FAKES, 'kelvory_e2e_fakes is built');
    await openApp();
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await ask('Когда встреча с Анной?');
    const live = page.locator('.msg-assistant').last();
    await live.locator('.progress, .md').first().waitFor();
    await live.getByText('перенесена на пятницу').waitFor({ timeout: 30000 });
    await page.locator('.pill-live').waitFor({ state: 'detached', timeout: 30000 });
    assert.match(page.url(), /#\/c\/[0-9a-f]{12}$/);
    const chip = live.locator('button.cite').first();
    assert.equal(await chip.innerText(), '1');
    await page.locator('.conv.active').getByText('Когда встреча с Анной?').waitFor(); // titled by the question
    await shot(page, '07-chat-streamed-answer');
    // the saved answer carries the citation map: c1 is a message of Anna's chat
    const id = page.url().match(/#\/c\/([0-9a-f]{12})$/)[1];
    const saved = (await api('GET', `/api/conversations/${id}`)).body.messages.at(-1);
    const ref = saved.cites?.c1;
    assert.ok(ref && ref.startsWith(`whatsapp:${FAKES.chats.anna}:`), `c1 cites Anna's chat (${ref})`);
    await chip.click();
    const panel = page.locator('aside.panel');
    // With the message endpoint the panel shows the cited message; without it, the reference.
    await page.waitForFunction(() => document.querySelector('.panel .line.cited, .panel [data-ref]'), null, { timeout: 15000 });
    if (await panel.locator('[data-ref]').count()) {
      assert.equal(await panel.locator('[data-ref]').innerText(), ref);
    } else {
      assert.match(await panel.locator('.line.cited').innerText(), /Встреча по смете переносится на пятницу/);
    }
    await shot(page, '08-chat-answer-source');
    await page.keyboard.press('Escape');
  });

  // The toolbox asks before it opens an attachment (the fake model asks for the smeta file of
  // Anna's chat); the server's xdg-open is ours and records what it was given.
  test('a yes/no question is confirmed once and declined once', async () => {
    assert.ok(HAVE_FAKES, 'kelvory_e2e_fakes is built');
    const opened = () => (existsSync(process.env.E2E_OPENED ?? '') ? readFileSync(process.env.E2E_OPENED, 'utf8') : '')
      .split('\n')
      .filter((l) => l === FAKES.smeta);
    await openApp();
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await ask('Открой смету от Анны');
    const dialog = page.locator('[data-dialog="confirm"]');
    await dialog.waitFor({ timeout: 30000 });
    assert.match(await dialog.innerText(), /Открыть файл smeta\.pdf\?/);
    assert.equal(opened().length, 0, 'nothing is opened before the answer');
    await shot(page, '09-confirm-question');
    await dialog.getByRole('button', { name: 'Да' }).click();
    await page.getByText('Открыл смету, она у вас на экране.').waitFor({ timeout: 30000 });
    await page.getByText('Вы ответили «да»').waitFor();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(opened().length, 1, 'the file went to the system opener once');

    await ask('Открой смету ещё раз');
    await dialog.waitFor({ timeout: 30000 });
    await dialog.getByRole('button', { name: 'Нет' }).click();
    await page.getByText('Хорошо, не открываю.').waitFor({ timeout: 30000 });
    await page.getByText('Вы ответили «нет»').waitFor();
    assert.equal(opened().length, 1, 'a declined file is not opened');
    await shot(page, '10-confirm-answered');
  });

  // WhatsApp cannot send: send_message refuses such a send before it asks, so no dialog appears
  // and the user reads the draft in the answer. (A send through Telegram or Teams, with the
  // recipient line and the whole text in the dialog, needs a sending fake.)
  test('a send to a WhatsApp chat is refused without a question', async () => {
    assert.ok(HAVE_FAKES, 'kelvory_e2e_fakes is built');
    await openApp();
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await ask('Отправь Анне: Привет! Смета будет к пятнице.');
    const live = page.locator('.msg-assistant').last();
    await live.getByText('Отправить не могу').waitFor({ timeout: 30000 });
    await page.locator('.pill-live').waitFor({ state: 'detached', timeout: 30000 });
    assert.match(await text(live), /«Привет! Смета будет к пятнице\.»/);
    assert.equal(await page.locator('[data-dialog="confirm"]').count(), 0);
    await shot(page, '10b-send-refused');
  });

  // The fake model proposes two tasks through add_tasks; the checklist answers for each.
  test('the task checklist: one selected with a comment, one declined with a reason', async () => {
    await openApp();
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await ask('Какие задачи у меня из переписки с Анной?');
    const dialog = page.locator('[data-dialog="tasks"]');
    await dialog.waitFor({ timeout: 30000 });
    const items = dialog.locator('.task-list li');
    assert.equal(await items.count(), 2);
    await items.nth(0).getByRole('textbox').fill('до обеда');
    await items.nth(1).getByRole('checkbox').uncheck();
    await items.nth(1).getByRole('textbox').fill('уже согласовано');
    await shot(page, '11-confirm-tasks');
    await dialog.getByRole('button', { name: 'Добавить выбранные' }).click();
    await page.getByText('Задачи: добавлено 1, отклонено 1').waitFor({ timeout: 30000 });
    await page.getByText('Итог по задачам').waitFor({ timeout: 30000 });
  });

  test('Esc stops a turn and the partial answer stays', async () => {
    await openApp();
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await ask('Расскажи подробно, что было в чатах');
    const live = page.locator('.msg-assistant').last();
    await live.getByText('обсуждали сроки поставки').waitFor({ timeout: 30000 });
    await page.getByRole('button', { name: 'Остановить' }).waitFor();
    await shot(page, '12-chat-streaming');
    await page.keyboard.press('Escape');
    await page.getByText('Остановлено. Ответ сохранён до момента остановки.').waitFor({ timeout: 30000 });
    const kept = await text(page.locator('.msg-assistant').last());
    assert.match(kept, /Начинаю подробный разбор переписки/);
    assert.doesNotMatch(kept, /мог бы продолжиться/);
    await shot(page, '13-chat-stopped');
    // the saved conversation holds the partial answer too
    const id = page.url().match(/#\/c\/([0-9a-f]{12})$/)[1];
    const conv = await api('GET', `/api/conversations/${id}`);
    assert.match(conv.body.messages.at(-1).text, /Начинаю подробный разбор/);
  });

  // A turn started outside the page holds the assistant: the page's question gets 409 and the banner.
  test('the busy banner shows who holds the assistant', async () => {
    await openApp();
    const other = await fetch(ORIGIN + '/api/chat', {
      method: 'POST',
      headers: { 'X-Token': TOKEN, 'Content-Type': 'application/json' },
      body: JSON.stringify({ text: 'Расскажи подробно про поставки' }),
    });
    assert.equal(other.status, 200);
    const reader = other.body.getReader();
    await reader.read(); // the start event: the turn holds the lock now
    await page.getByRole('button', { name: 'Новый диалог' }).click();
    await ask('Кто ждёт моего ответа?');
    const banner = page.locator('.banner');
    await banner.getByText('Ассистент занят').waitFor({ timeout: 15000 });
    assert.match(await banner.innerText(), /Расскажи подробно про поставки/);
    await shot(page, '14-chat-busy');
    await api('POST', '/api/stop');
    while (!(await reader.read()).done) {
      /* drain to the end of the turn */
    }
  });

  test('language: the page follows the server setting, Greek and back', async () => {
    await openApp('#/settings');
    const select = page.getByLabel('Язык интерфейса');
    await select.waitFor();
    await select.selectOption('el');
    await page.getByRole('heading', { name: 'Ρυθμίσεις' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'el');
    await page.waitForFunction(async () => true);
    const state = await api('GET', '/api/state');
    assert.equal(state.body.language, 'el');
    await page.reload();
    await page.getByRole('heading', { name: 'Ρυθμίσεις' }).waitFor(); // kept by the server
    await page.getByText('Νέα συζήτηση').first().waitFor();
    await shot(page, '15-settings-greek');
    await page.getByLabel('Γλώσσα περιβάλλοντος').selectOption('ru');
    await page.getByRole('heading', { name: 'Настройки' }).waitFor();
    await shot(page, '16-settings');

    // the text about the user is saved through the settings endpoint
    await page.getByLabel('О вас').fill('Руковожу проектом «Северный», отвечаю за сметы.');
    await page.locator('.field').filter({ hasText: 'О вас' }).getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Сохранено').waitFor();
    const after = await api('GET', '/api/state');
    assert.equal(after.body.user_context, 'Руковожу проектом «Северный», отвечаю за сметы.');
  });

  test('connectors: states and switches, re-check', async () => {
    await openApp('#/connectors');
    const wa = page.locator('.conn[data-connector="whatsapp"]');
    await wa.waitFor();
    const tg = page.locator('.conn[data-connector="telegram"]');
    assert.equal(await tg.getByRole('switch').getAttribute('aria-checked'), 'false');
    await tg.getByRole('switch').click();
    await page.waitForFunction(() => document.querySelector('.conn[data-connector="telegram"] [role=switch]')?.getAttribute('aria-checked') === 'true');
    let state = await api('GET', '/api/state');
    assert.equal(state.body.connectors.find((c) => c.name === 'telegram').enabled, true);
    await tg.getByRole('switch').click();
    // switching a source off deletes its archived messages: the page asks first
    await page.locator('[data-dialog="switch-off"] [data-confirm-off]').click();
    await page.waitForFunction(() => document.querySelector('.conn[data-connector="telegram"] [role=switch]')?.getAttribute('aria-checked') === 'false');
    await page.getByRole('button', { name: 'Проверить снова' }).click();
    await page.waitForTimeout(300);
    await shot(page, '17-connectors');
  });

  // The server opens the WhatsApp source at start-up from the fakes' container.
  test(
    'chat picker: search, select all, mark personal, save',
    async () => {
      assert.ok(HAVE_FAKES, 'kelvory_e2e_fakes is built');
      await openApp('#/connectors');
      await page.locator('[data-pick="whatsapp"]').click();
      const dialog = page.locator('[data-dialog="picker"]');
      await dialog.locator('tr[data-chat]').first().waitFor({ timeout: 20000 });
      assert.ok((await dialog.locator('tr[data-chat]').count()) >= 6);
      // the two chats of config.yaml come selected
      assert.equal(await dialog.locator(`tr[data-chat="${FAKES.chats.anna}"] input[type=checkbox]`).first().isChecked(), true);
      await shot(page, '18-chat-picker');

      await dialog.getByRole('searchbox').fill('Поставки');
      await page.waitForFunction(() => document.querySelectorAll('[data-dialog="picker"] tr[data-chat]').length === 1);
      await dialog.getByLabel('Выбрать все').check();
      await dialog.getByRole('searchbox').fill('');
      await dialog.getByRole('checkbox', { name: 'Личный: Анна Смирнова' }).check();
      await dialog.getByRole('button', { name: 'Сохранить' }).click();
      await dialog.waitFor({ state: 'detached' });

      const chats = await api('GET', '/api/chats?source=whatsapp');
      const byId = Object.fromEntries(chats.body.chats.map((c) => [c.id, c]));
      assert.equal(byId[FAKES.chats.supply].enabled, true);
      assert.equal(byId[FAKES.chats.north].enabled, true);
      assert.equal(byId[FAKES.chats.anna].tier, 2);
      assert.equal(byId[FAKES.chats.north].tier, 1);
    },
  );

  test('phone width: the sidebar is a drawer, the chat fills the screen', async () => {
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'ru-RU', colorScheme: 'light', deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    const p = await phone.newPage();
    await p.goto(URL + '#/c/a1b2c3d4e5f6');
    await p.locator('.msg-assistant table').waitFor();
    assert.equal(await p.locator('.sidebar').evaluate((el) => el.getBoundingClientRect().right <= 0), true);
    const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `no sideways scroll (${overflow}px)`);
    await shot(p, '19-phone-chat');
    await p.getByRole('button', { name: 'Меню' }).click();
    await p.locator('.sidebar.open').waitFor();
    await p.waitForTimeout(250);
    await shot(p, '20-phone-menu');
    await phone.close();
  });

  test('dark theme follows the system; keyboard focus is visible', async () => {
    const dark = await browser.newContext({ viewport: { width: 960, height: 640 }, locale: 'ru-RU', colorScheme: 'dark' });
    const p = await dark.newPage();
    await p.goto(URL + '#/c/a1b2c3d4e5f6');
    await p.locator('.msg-assistant table').waitFor();
    const bg = await p.evaluate(() => getComputedStyle(document.querySelector('.main')).backgroundColor);
    assert.notEqual(bg, 'rgb(255, 255, 255)');
    await p.keyboard.press('Tab');
    await p.keyboard.press('Tab');
    const ring = await p.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
    assert.notEqual(ring, 'none', 'the focused control shows a ring');
    await shot(p, '21-dark-960x640');
    await dark.close();
  });
});
