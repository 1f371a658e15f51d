// The Projects screen: a busy group chat of the fixture offered as a project, a project added by
// hand with a linked chat and people, both saved, and what the server stored after a reload. The
// Money screen over the facts the fixture program wrote: blocks, a point opening its source, the
// window and the weekly switch.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FAKES, HAVE_FAKES, api, launch, openApp, shot, text } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launch());
  await api('POST', '/api/setup', { eula: true }); // when this suite runs alone, past the first-run screens
});
after(async () => {
  await browser?.close();
});

// The index fills in the background, its first pass half a minute after start: wait for the busy
// group to be there.
async function suggestion() {
  for (let i = 0; i < 300; i++) {
    const r = await api('GET', '/api/projects/suggest');
    const hit = (r.body.items ?? []).find((p) => p.name === 'Стройка: снабжение');
    if (hit) return hit;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail('the busy group chat was never suggested');
}

describe('projects', { skip: !HAVE_FAKES && 'needs the WhatsApp fixture' }, () => {
  test('a suggestion and a project of our own, saved and read back', async () => {
    const offered = await suggestion();
    assert.deepEqual(offered.people, ['Павел', 'Нина']);
    assert.equal(offered.messages, 24);

    await openApp(page, '#/projects');
    // Run alone, this suite meets the notes of the new version first.
    const news = page.locator('[data-dialog="whatsnew"]');
    if (await news.isVisible()) await news.getByRole('button', { name: 'Понятно' }).click();
    await page.getByText('Проектов пока нет').waitFor();
    const card = page.locator('.pj-suggestion', { hasText: 'Стройка: снабжение' });
    await card.waitFor();
    assert.match(await text(card), /24 сообщений за 90 дней · Павел, Нина/);
    await shot(page, 'projects-01-empty-with-suggestion');

    // One of our own: name, goal, tier, a linked chat and people.
    await page.getByRole('button', { name: 'Добавить проект' }).click();
    const mine = page.locator('.pj-row').first();
    await mine.getByRole('textbox', { name: 'Название' }).fill('Северный');
    await mine.getByRole('textbox', { name: 'Цель' }).fill('сдать объект до весны');
    await mine.getByRole('combobox', { name: 'Ярус' }).selectOption('feeds');
    await mine.getByRole('combobox', { name: 'Привязать чат…' }).selectOption({ label: 'Проект «Северный» · whatsapp' });
    await mine.locator('.chip', { hasText: 'Проект «Северный»' }).waitFor();
    await mine.getByRole('textbox', { name: 'Люди (через запятую)' }).fill('Иван Петров, Ольга');

    // The suggestion taken as it is.
    await card.getByRole('button', { name: 'Добавить как проект' }).click();
    await page.locator('.pj-row').nth(1).waitFor();
    assert.equal(await page.locator('.pj-suggestion', { hasText: 'Стройка: снабжение' }).count(), 0);
    await page.getByRole('radio', { name: /Сотрудник/ }).check();
    await shot(page, 'projects-02-edited');

    await page.getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Проекты сохранены').waitFor();

    const stored = await api('GET', '/api/projects');
    assert.equal(stored.body.profile, 'employee');
    const byName = Object.fromEntries(stored.body.items.map((p) => [p.name, p]));
    assert.equal(byName['Северный'].tier, 'feeds');
    assert.equal(byName['Северный'].goal, 'сдать объект до весны');
    assert.deepEqual(byName['Северный'].people, ['Иван Петров', 'Ольга']);
    assert.deepEqual(byName['Северный'].chats, [{ source: 'whatsapp', chat_id: FAKES.chats.north, name: 'Проект «Северный»' }]);
    assert.deepEqual(byName['Стройка: снабжение'].people, ['Павел', 'Нина']);
    for (const p of stored.body.items) assert.match(p.id, /^p[0-9a-f]{6}$/);

    // After a reload: both projects, and the linked group is no longer offered.
    await page.reload();
    await page.locator('.pj-row').nth(1).waitFor();
    assert.equal(await page.locator('.pj-name').first().inputValue(), 'Северный');
    assert.equal(await page.locator('.pj-suggestion', { hasText: 'Стройка: снабжение' }).count(), 0);
    await shot(page, 'projects-03-saved');

    // Removing one and saving leaves the other.
    await page.locator('.pj-row').nth(1).getByRole('button', { name: 'Удалить' }).click();
    await page.getByRole('button', { name: 'Сохранить' }).click();
    await page.getByText('Проекты сохранены').waitFor();
    const left = await api('GET', '/api/projects');
    assert.deepEqual(left.body.items.map((p) => p.name), ['Северный']);
  });

  test('the money review: blocks, a point opens its message, window and weekly switch', async () => {
    await openApp(page, '#/money');
    const overdue = page.locator('[data-block="overdue_theirs"]');
    await overdue.getByText('Иван обещал прислать акт сверки').waitFor();
    await page.locator('[data-block="renewals"]').getByText('Продление лицензии на CRM').waitFor();
    assert.match(await text(page.locator('[data-block="overdue_mine"]')), /нет/);
    await shot(page, 'money-01-review');

    await overdue.getByRole('button', { name: /Иван обещал прислать акт сверки/ }).click();
    const panel = page.locator('aside.panel');
    await panel.getByText('Что важного было за неделю по проекту «Северный»?').waitFor();
    await shot(page, 'money-02-source');
    await panel.getByRole('button', { name: 'Закрыть' }).click();

    // A wider window asks the server again.
    const wider = page.waitForResponse((r) => r.url().includes('/api/money?days=90'));
    await page.getByRole('combobox', { name: 'Деньги за' }).selectOption('90');
    assert.equal((await wider).status(), 200);

    // The weekly switch is a setting.
    const weekly = page.getByRole('checkbox', { name: 'Писать обзор каждый понедельник' });
    assert.equal(await weekly.isChecked(), true);
    await weekly.uncheck();
    for (let i = 0; i < 20 && (await api('GET', '/api/state')).body.money_weekly !== false; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal((await api('GET', '/api/state')).body.money_weekly, false);
    await weekly.check();
  });
});
