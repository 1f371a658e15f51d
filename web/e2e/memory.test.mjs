// The memory screen over the facts that `kelvory_e2e_fakes --memory` wrote into the run's data
// home: a card remembered in chat after a yes, people chips opening their cards, a Latin query
// finding a Cyrillic fact, its source, and retracting it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, ask, HAVE_FAKES, launchReady, openApp, shot, text } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launchReady());
});
after(async () => {
  await browser?.close();
});

describe('memory', () => {
  test('remember in chat after a yes, then the card on the memory screen', async () => {
    assert.ok(HAVE_FAKES, 'kelvory_e2e_fakes is built');
    await openApp(page);
    const fresh = page.getByRole('button', { name: 'Новый диалог' });
    if (await fresh.isEnabled()) await fresh.click();
    await ask(page, 'запомни, что Анна предпочитает созвоны после обеда');
    const dialog = page.locator('[data-dialog="confirm"]');
    await dialog.waitFor({ timeout: 30000 });
    assert.match(await dialog.innerText(), /Запомнить в карточках контекста \(1\):\s*• Анна Смирнова: предпочитает созвоны после обеда/);
    await shot(page, '40-memory-remember-ask');
    await dialog.getByRole('button', { name: 'Да' }).click();
    await page.getByText('Готово, запомнил: Анна предпочитает созвоны после обеда.').waitFor({ timeout: 30000 });

    const card = await api('GET', '/api/cards?name=' + encodeURIComponent('Анна Смирнова'));
    assert.equal(card.status, 200);
    assert.deepEqual(card.body.context.map((c) => c.text), ['предпочитает созвоны после обеда']);
    assert.equal(card.body.money.length, 1);

    await openApp(page, '#/memory');
    const chips = page.locator('.mem-people');
    await chips.getByRole('button', { name: /Анна Смирнова/ }).click();
    const view = page.locator('.mem-card');
    await view.getByText('предпочитает созвоны после обеда').waitFor();
    assert.match(await text(view), /Деньги/);
    assert.match(await text(view), /Смета для Ромашки — 120 000 руб/);
    assert.match(await text(view), /Обещали нам/);
    await shot(page, '41-memory-card');
    await chips.getByRole('button', { name: /Иван Петров/ }).click();
    await view.getByText('Иван Петров — снабженец проекта «Северный»').waitFor();
    assert.match(await text(view), /Сроки/);
    await view.getByRole('button', { name: 'Закрыть' }).click();
    await view.waitFor({ state: 'detached' });
  });

  test('a Latin query finds a Cyrillic fact, opens its source and retracts it', async () => {
    const all = await api('GET', '/api/facts');
    assert.equal(all.status, 200);
    const open = all.body.count;
    assert.ok(all.body.items.length >= 5, 'the seeded facts are listed');
    const personal = await api('GET', '/api/facts?scope=personal');
    assert.deepEqual(personal.body.items.map((f) => f.text), ['Забрать сына из школы в четверг']);

    await openApp(page, '#/memory');
    await page.locator('.mem-fact').first().waitFor();
    assert.match(await text(page.locator('.mem-stats')), new RegExp(`Открытых фактов: ${open}`));
    await page.getByRole('searchbox', { name: /Поиск по фактам/ }).fill('romashka');
    const row = page.locator('.mem-fact', { hasText: 'Смета для Ромашки' });
    await row.waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.mem-fact').length === 1);
    assert.match(await text(row), /Анна Смирнова · Ромашка/);
    assert.match(await text(row), /120 000 руб \(→ нам платят\)/);
    await shot(page, '42-memory-search');

    // The source: the dialogue turn the fact came from.
    await row.getByRole('button', { name: /Смета для Ромашки/ }).click();
    const panel = page.locator('aside.panel');
    await panel.getByText('Анна ждёт обновлённую смету к встрече в пятницу.').waitFor();
    await page.keyboard.press('Escape');

    await row.getByRole('button', { name: 'Неверно' }).click();
    await row.getByText('отозван').waitFor();
    assert.match(await text(page.locator('.mem-stats')), new RegExp(`Открытых фактов: ${open - 1}`));
    await shot(page, '43-memory-retracted');
    const found = await api('GET', '/api/facts?q=romashka');
    assert.equal(found.body.items.length, 0);
    assert.equal(found.body.count, open - 1);

    const bad = await api('POST', '/api/facts/retract', { id: 'x1' });
    assert.equal(bad.status, 400);
    assert.equal(bad.body.detail, 'bad id');
  });
});
