// The Team screen and the team's pieces of the chat: hiring and firing, the waiting list, the
// offer after a turn, and a saved analyst card with a table and a chart.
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

describe('team', () => {
  test('team screen: employees, hire and fire', async () => {
    await openApp(page, '#/team');
    const expert = page.locator('[data-role="expert"]');
    const support = page.locator('[data-role="support"]');
    await expert.waitFor();
    assert.equal(await page.locator('.team-grid').first().locator('[role="listitem"]').count(), 4);
    assert.match(await text(page.locator('[data-role="assistant"]')), /Всегда в команде/);
    assert.equal(await expert.locator('img.face').getAttribute('src'), '/avatars/theo.svg');
    await shot(page, '60-team');

    // Hiring the support specialist: hired, but its helpdesk is not connected.
    const sw = support.getByRole('switch');
    assert.equal(await sw.isChecked(), false);
    await sw.check();
    await support.getByText('Не хватает: support').waitFor();
    assert.equal((await api('GET', '/api/team')).body.employees[2].hired, true);
    await support.getByRole('button', { name: 'Подключить' }).click();
    await page.waitForURL(/#\/connectors$/);

    // Firing the expert; the choice survives a reload.
    await openApp(page, '#/team');
    await expert.getByRole('switch').uncheck();
    for (let i = 0; i < 50 && (await api('GET', '/api/team')).body.employees[1].hired; i++) await page.waitForTimeout(100);
    await openApp(page, '#/team');
    assert.equal(await expert.getByRole('switch').isChecked(), false);
    assert.equal(await support.getByRole('switch').isChecked(), true);
    await expert.getByRole('switch').check();
    await support.getByRole('switch').uncheck();
    for (let i = 0; i < 50 && (await api('GET', '/api/team')).body.employees[2].hired; i++) await page.waitForTimeout(100);
    await openApp(page, '#/team');
    assert.equal(await expert.getByRole('switch').isChecked(), true);
  });

  test('an offer after a turn joins the waiting list', { skip: !HAVE_FAKES }, async () => {
    await openApp(page, '#/');
    await ask(page, 'Что с тикетом ADD-12345?');
    const offer = page.locator('.hire-offer');
    await offer.waitFor({ timeout: 20000 });
    assert.match(await text(offer), /Координатор проектов|Project Coordinator/);
    await shot(page, '61-team-offer');
    await offer.getByRole('button', { name: 'В лист ожидания' }).click();
    await offer.getByText('Готово').waitFor();
    const team = await api('GET', '/api/team');
    assert.equal(team.body.soon.find((r) => r.key === 'projects').waitlisted, true);
  });

  test('waiting list of a coming role', async () => {
    await openApp(page, '#/team');
    const meetings = page.locator('[data-role="meetings"]');
    await meetings.waitFor();
    await meetings.getByRole('button', { name: 'Сообщить мне' }).click();
    await meetings.getByText('Вы в списке').waitFor();
    const team = await api('GET', '/api/team');
    assert.equal(team.body.soon.find((r) => r.key === 'meetings').waitlisted, true);
    await shot(page, '62-team-waitlist');
  });

  test('a saved analyst card shows its table and chart', async () => {
    await openApp(page, '#/c/d4e5f6a7b8c9');
    const card = page.locator('.card.employee[data-employee="analyst"]');
    await card.waitFor();
    assert.match(await text(card), /Аналитик данных/);
    assert.equal(await card.locator('img.face').getAttribute('src'), '/avatars/sana.svg');
    assert.equal(await card.locator('.viz-table tbody tr').count(), 2);
    assert.match(await text(card.locator('.viz-table')), /Бразилия\s+250/);
    assert.match(await text(card.locator('.viz-kpi')), /420/);
    assert.equal(await card.locator('.viz-bar svg rect').count(), 2);
    assert.equal(await card.getByText('not drawn').count(), 0);
    await shot(page, '63-team-card');
  });
});
