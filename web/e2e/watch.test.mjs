// "While you were away": the watch's cards above the chat from the queue seed.mjs wrote (one card
// of each kind), accepted, declined with a reason, snoozed, muted and unmuted in the settings, one
// handed to the assistant, and an edited reply draft sent into the Teams chat of the fake Graph.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { api, FAKES, HAVE_FAKES, HOME, launchReady, openApp, shot, text } from './lib.mjs';

let browser;
let page;
const QUEUE = join(HOME, 'watch_queue.json');

before(async () => {
  ({ browser, page } = await launchReady());
  copyFileSync(join(HOME, 'e2e', 'watch_queue.json'), QUEUE);
});
after(async () => {
  await browser?.close();
  if (existsSync(QUEUE)) rmSync(QUEUE);
});

const card = (id) => page.locator(`.watch-card[data-id="${id}"]`);
const gone = (id) => page.waitForFunction((i) => !document.querySelector(`.watch-card[data-id="${i}"]`), id);
const pendingIds = async () => ((await api('GET', '/api/state')).body.watch?.pending ?? []).map((c) => c.id);

describe('watch cards', () => {
  test('order, accept, decline with a reason, snooze, mute and unmute', async () => {
    await openApp(page);
    await card('w0a1b2c').waitFor();
    // The page keeps the server's order (score: kind, due date, waiting time, VIP names).
    const ids = await page.locator('.watch-card').evaluateAll((els) => els.map((e) => e.getAttribute('data-id')));
    assert.deepEqual(ids, await pendingIds());
    assert.match(await card('w0a1b2c').locator('.prio').getAttribute('class'), /prio-(mid|high)/);
    assert.match(await text(card('w0a1b2c')), /Спасибо, Олег! Посмотрю план сегодня\./);
    assert.match(await text(page.locator('.watch-title')), /Пока вас не было\s*6/);
    await shot(page, '70-watch-cards');

    // Accept a new task: it lands in the task registry, the card leaves after the server's ok.
    await card('w1c2d3e').getByRole('button', { name: 'Добавить задачу' }).click();
    await gone('w1c2d3e');
    const tasks = (await api('GET', '/api/tasks')).body.tasks.map((t) => t.text);
    assert.ok(tasks.includes('Подготовить смету для «Северного»'), tasks.join(' | '));

    // Decline with a reason.
    await card('w2e3f4a').getByRole('button', { name: 'Отклонить', exact: true }).click();
    await card('w2e3f4a').getByPlaceholder('Почему? (необязательно)').fill('переговорную бронирует офис');
    await shot(page, '71-watch-decline');
    await card('w2e3f4a').getByRole('button', { name: 'Отклонить задачу' }).click();
    await gone('w2e3f4a');

    // Snooze: the card stays, marked and last.
    await card('w4a5b6c').getByRole('button', { name: 'Отложить на 3 ч' }).click();
    await page.waitForFunction(() => document.querySelector('.watch-card:last-child')?.getAttribute('data-id') === 'w4a5b6c');
    assert.match(await text(card('w4a5b6c')), /отложено/);

    // Mute the chat of a heads-up.
    await card('w5b6c7d').getByRole('button', { name: 'Не показывать…' }).click();
    await card('w5b6c7d').getByRole('menuitem', { name: 'этот чат' }).click();
    await gone('w5b6c7d');
    const rules = (await api('GET', '/api/watch/rules')).body.rules;
    assert.equal(rules.length, 1);
    assert.equal(rules[0].scope, 'chat');
    assert.equal(rules[0].chat, 'Бухгалтерия');
    const left = await pendingIds();
    assert.deepEqual([...left].sort(), ['w0a1b2c', 'w3f4a5b', 'w4a5b6c']);
    assert.equal(left[2], 'w4a5b6c');
    await shot(page, '72-watch-after-actions');

    // The rule in the settings, and unmute.
    await openApp(page, '#/settings');
    const row = page.locator(`.watch-rules li[data-id="${rules[0].id}"]`);
    await row.waitFor();
    assert.match(await text(row), /этот чат: Бухгалтерия/);
    await shot(page, '73-watch-rules');
    await row.getByRole('button', { name: 'Вернуть' }).click();
    await page.getByText('Ничего не скрыто').waitFor();
    assert.deepEqual((await api('GET', '/api/watch/rules')).body.rules, []);
  });

  test('a card handed to the assistant becomes a chat turn', async (t) => {
    if (!HAVE_FAKES) return t.skip('no fake model');
    await openApp(page);
    await card('w3f4a5b').getByRole('button', { name: 'Передать ассистенту' }).click();
    await gone('w3f4a5b');
    await page.locator('.msg-user .bubble', { hasText: 'Помоги с карточкой «Пока вас не было»' }).waitFor();
    assert.match(await text(page.locator('.msg-user .bubble').last()), /Иван подтвердил, что счёт оплачен/);
  });

  test('an edited draft is sent into the Teams chat', async (t) => {
    if (!FAKES.graph) return t.skip('no fake Graph');
    // Sign in to Microsoft (the fake approves the device code) and switch Teams on.
    assert.equal((await api('POST', '/api/connectors/teams', { login: true })).status, 200);
    await fetch(FAKES.graph.MS_AUTHORITY_HOST + '/_e2e/approve', { method: 'POST' });
    let state = '';
    for (let i = 0; i < 100 && state !== 'done'; i++) {
      state = (await api('POST', '/api/connectors/teams', { status: true })).body.state;
      if (state !== 'done') await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(state, 'done');
    assert.equal((await api('POST', '/api/connectors/teams', { enabled: true })).status, 200);

    await openApp(page);
    const c = card('w0a1b2c');
    await c.getByRole('button', { name: 'Изменить и отправить' }).click();
    await c.locator('textarea').fill('Спасибо, Олег! План посмотрю до вечера.');
    await shot(page, '74-watch-edit-draft');
    await c.getByRole('button', { name: 'Отправить', exact: true }).click();
    await gone('w0a1b2c');
    await page.getByText('Отправлено: Команда продаж').waitFor();
    const sent = await (await fetch(FAKES.graph.MS_AUTHORITY_HOST + '/_e2e/sent')).json();
    assert.equal(sent.length, 1);
    assert.match(sent[0].path, /19:team-chat@thread\.v2/);
    assert.match(JSON.stringify(sent[0].body), /План посмотрю до вечера/);
    await shot(page, '75-watch-sent');

    await api('POST', '/api/connectors/teams', { enabled: false });
    await api('POST', '/api/logout');
  });
});
