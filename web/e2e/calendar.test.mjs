// The calendar screen over the calendar files written by seed.mjs: adding a local event, marking
// it done, finding it under "show done", editing and deleting it, the weekly meeting from a
// file (read-only, with its calendar and join link), and unticking that calendar.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { api, launchReady, openApp, shot, text } from './lib.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await launchReady());
});
after(async () => {
  await browser?.close();
});

const iso = (offset) => {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
};

describe('calendar', () => {
  test('local events, the weekly meeting from a file, the calendar picker', async () => {
    await openApp(page, '#/calendar');
    const meetings = page.locator('[data-kind="calendar"]', { hasText: 'Еженедельная планёрка' });
    await meetings.first().waitFor();
    assert.ok((await meetings.count()) >= 8, 'a weekly meeting over 60 days');
    const first = meetings.first();
    assert.match(await text(first), /Рабочий · Анна Смирнова/);
    assert.equal(await first.getByRole('button', { name: 'Изменить' }).count(), 0);  // read-only
    assert.equal(await first.getByRole('link', { name: 'Подключиться' }).getAttribute('href'), 'https://meet.example.com/weekly');
    await page.getByText('День рождения мамы').waitFor();

    // Add an event.
    const form = page.getByRole('form', { name: 'Новое событие' });
    await form.getByRole('textbox', { name: 'Название' }).fill('Забрать документы');
    await form.getByLabel('Дата').fill(iso(2));
    await form.getByLabel('Время').fill('11:30');
    await form.getByRole('button', { name: 'Добавить' }).click();
    const row = page.locator('[data-kind="local"]', { hasText: 'Забрать документы' });
    await row.waitFor();
    assert.match(await text(row), /11:30/);
    assert.equal(await row.locator('xpath=ancestor::div[@data-day]').getAttribute('data-day'), iso(2));
    await shot(page, '60-calendar');

    // Done: it leaves the list, and comes back under "show done".
    await row.getByRole('button', { name: 'Готово' }).click();
    await row.waitFor({ state: 'detached' });
    await page.getByLabel('Показать выполненные').check();
    await row.waitFor();
    assert.match(await text(row), /выполнено/);
    await row.getByRole('button', { name: 'Вернуть' }).click();
    await row.getByRole('button', { name: 'Готово' }).waitFor();

    // Edit, then delete.
    await row.getByRole('button', { name: 'Изменить' }).click();
    const editing = page.locator('.cal-editing');
    await editing.getByRole('textbox', { name: 'Название' }).fill('Забрать документы у нотариуса');
    await editing.getByRole('button', { name: 'Сохранить' }).click();
    const edited = page.locator('[data-kind="local"]', { hasText: 'Забрать документы у нотариуса' });
    await edited.waitFor();
    await shot(page, '61-calendar-edited');
    await edited.getByRole('button', { name: 'Удалить' }).click();
    await edited.waitFor({ state: 'detached' });
    const agenda = await api('GET', '/api/events?all=1');
    assert.equal(agenda.status, 200);
    assert.ok(!agenda.body.items.some((i) => i.kind === 'local'));
    assert.equal(agenda.body.sources.mac, true);

    // Untick the work calendar: its meetings go, the family calendar stays.
    await page.locator('[data-cal="work.ics"]').getByRole('checkbox').uncheck();
    await meetings.first().waitFor({ state: 'detached' });
    await page.getByText('День рождения мамы').waitFor();
    const cals = await api('GET', '/api/maccal/calendars');
    assert.deepEqual(
      cals.body.items.map((c) => [c.id, c.on]),
      [['work.ics', false], ['home.ics', true]],  // by title: «Рабочий», «Семья»
    );
    await shot(page, '62-calendar-picker');
    // Back to every calendar for the suites that follow.
    await page.locator('[data-cal="work.ics"]').getByRole('checkbox').check();
    await meetings.first().waitFor();
  });
});
