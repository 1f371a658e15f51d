// The task panel over the tasks written by seed.mjs: badges, overdue mark, a comment, closing
// with undo, the recently closed, and the seen-mark cycle.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, launchReady, openApp, shot, text } from './lib.mjs';

let browser;
let page;

before(async () => {
  // Run alone, this suite finds the first-run screens: accepted as page.test does.
  ({ browser, page } = await launchReady());
});
after(async () => {
  await browser?.close();
});

describe('tasks', () => {
  test('badges, comment, close with undo, recently closed', async () => {
    // Before the panel is opened, the API reports what it has not shown yet.
    const before = await api('GET', '/api/tasks');
    assert.equal(before.status, 200);
    const badge = (id) => before.body.tasks.find((r) => r.id === id)?.badge;
    assert.equal(badge('t1'), 'new');
    assert.equal(badge('t2'), 'updated');

    await openApp(page, '#/tasks');
    const t1 = page.locator('[data-task="t1"]');
    const t2 = page.locator('[data-task="t2"]');
    await t1.waitFor();
    assert.match(await text(t1), /новая/);
    assert.match(await text(t1), /просрочено/);
    assert.match(await text(t1), /Проект «Северный» · Иван Петров/);
    assert.match(await text(t2), /обновлена/);
    assert.match(await text(t2), /ждёт до пятницы/);
    await shot(page, '30-tasks');

    // The panel marked them seen: a second read shows no badges.
    const seen = await api('GET', '/api/tasks');
    assert.ok(seen.body.tasks.every((r) => r.badge === null));

    // A comment appears under the task.
    await t2.getByRole('textbox', { name: 'Комментарий' }).fill('позвонить в четверг');
    await t2.getByRole('button', { name: 'Добавить' }).click();
    await t2.getByText('позвонить в четверг').waitFor();

    // Closing offers an undo; undo brings the task back.
    await t1.getByRole('button', { name: 'Закрыть' }).click();
    await page.getByText('Задача закрыта: Подписать договор').waitFor();
    assert.equal(await t1.count(), 0);
    await shot(page, '31-tasks-undo');
    await page.getByRole('button', { name: 'Отменить' }).click();
    await t1.waitFor();

    // Closing for good: it shows under recently closed, and again after a reload until marked.
    await t2.getByRole('button', { name: 'Закрыть' }).click();
    await page.locator('.tp-closed').getByText('Ответить Ивану').waitFor();
    await page.locator('.task-undo').waitFor({ state: 'detached', timeout: 8000 });
    const closed = await api('GET', '/api/tasks');
    assert.deepEqual(closed.body.closed_recent.map((c) => c.id), ['t2']);
    assert.equal(closed.body.closed_recent[0].reason, 'закрыта пользователем в панели задач');
    await openApp(page, '#/tasks');
    await page.locator('.tp-closed').getByText('Ответить Ивану').waitFor();
    await shot(page, '32-tasks-closed');
    const after = await api('GET', '/api/tasks');
    assert.equal(after.body.closed_recent.length, 0);

    const missing = await api('POST', '/api/tasks/t99/close', {});
    assert.equal(missing.status, 404);
    assert.equal(missing.body.detail, 'no such task');
  });
});
