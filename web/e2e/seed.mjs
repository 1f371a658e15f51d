// The data home of a browser-test run: config.yaml with the selected WhatsApp chats and a few
// saved conversations (one with citations) for the sidebar, search and source panel.
//   node seed.mjs HOME FAKES_JSON
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [home, fakesJson] = process.argv.slice(2);
const fakes = JSON.parse(fakesJson || '{}');
const chats = fakes.chats ?? {};
const q = (s) => JSON.stringify(s); // a JSON string is a valid YAML scalar

const lines = [
  'language: ru',
  'connectors:',
  '  whatsapp: true',
  '  telegram: false',
  '  teams: false',
  '  mail: false',
  '  calendar: false',
  '  maccal: true',
  'watch_enabled: false',
];
if (chats.anna) {
  lines.push('whatsapp:');
  lines.push(`  - {jid: ${q(chats.anna)}, name: ${q('Анна Смирнова')}, tier: 1}`);
  lines.push(`  - {jid: ${q(chats.north)}, name: ${q('Проект «Северный»')}, tier: 1}`);
  if (chats.site) lines.push(`  - {jid: ${q(chats.site)}, name: ${q('Стройка: снабжение')}, tier: 1}`);
}
// The task panel has seen t2 before, with other wording: it shows as updated; t1 is new.
lines.push('tasks_seen:');
lines.push(`  t2: {sig: ${q('0:0:none:Ответить Ивану')}, status: open}`);
mkdirSync(home, { recursive: true });
writeFileSync(join(home, 'config.yaml'), lines.join('\n') + '\n');

const hist = join(home, 'data', 'chat_history');
mkdirSync(hist, { recursive: true });
const now = Date.now() / 1000;
// Ages that keep the seeded conversations in their day groups at any hour of the run: "today"
// after today's midnight, "yesterday" at yesterday's noon.
const midnight = new Date();
midnight.setHours(0, 0, 0, 0);
const sinceMidnight = now - midnight.getTime() / 1000;
const todayAgo = Math.min(2 * 3600, sinceMidnight / 2);
const yesterdayAgo = sinceMidnight + 12 * 3600;
const convs = [
  {
    id: 'a1b2c3d4e5f6',
    title: 'Итоги недели по проекту «Северный»',
    created: now - todayAgo,
    messages: [
      { role: 'user', text: 'Что важного было за неделю по проекту «Северный»?', ts: now - todayAgo },
      {
        role: 'assistant',
        ts: now - todayAgo + 40,
        text: [
          '## Главное за неделю',
          '',
          '1. **Поставка оборудования** сдвигается на неделю [[c1]].',
          '2. Монтаж начнут не раньше **20-го** [[c2]].',
          '3. Счёт на **240 000 ₽** оплатят до 20-го [[c3]].',
          '',
          '| Кто | Что | Срок |',
          '|:--|:--|--:|',
          '| Иван Петров | оплата счёта | 20-е |',
          '| Ольга | монтаж | после 20-го |',
          '',
          '> Черновик ответа Ивану: «Спасибо, ждём счёт — оплатим в срок».',
          '',
          'Проверка безопасности: <script>alert(1)</script> и [ссылка](javascript:alert(1)) остаются текстом.',
        ].join('\n'),
        // saved as a digest: the Listen bar sits under it (narration.test.mjs)
        digest: { at: new Date((now - todayAgo + 40) * 1000).toISOString(), items: 3 },
        cites: {
          c1: `whatsapp:${chats.north ?? '120363000000000001@g.us'}:1`,
          c2: `whatsapp:${chats.north ?? '120363000000000001@g.us'}:2`,
          c3: `whatsapp:${chats.north ?? '120363000000000001@g.us'}:3`,
        },
      },
    ],
  },
  {
    id: 'b2c3d4e5f6a7',
    title: 'Смета для Анны',
    created: now - yesterdayAgo,
    messages: [
      { role: 'user', text: 'Когда Анна ждёт смету?', ts: now - yesterdayAgo },
      { role: 'assistant', text: 'Анна ждёт обновлённую смету к встрече в пятницу.', ts: now - yesterdayAgo + 20 },
    ],
  },
  {
    id: 'c3d4e5f6a7b8',
    title: 'Σύνοψη για τον προμηθευτή',
    created: now - 10 * 86400,
    messages: [
      { role: 'user', text: 'Τι είπε ο προμηθευτής για την αποστολή;', ts: now - 10 * 86400 },
      { role: 'assistant', text: 'Η αποστολή για τον Μάρτιο επιβεβαιώθηκε.', ts: now - 10 * 86400 + 15 },
    ],
  },
];
for (const c of convs) writeFileSync(join(hist, `${c.id}.json`), JSON.stringify(c));

// The task registry: one overdue task from a chat, one seen before and reworded since.
const day = (offset) => new Date(Date.now() + offset * 86400000).toISOString().slice(0, 10);
const task = (id, text, extra) => ({
  id,
  text,
  source: {},
  created: day(-3),
  due: null,
  status: 'open',
  closed_at: null,
  closed_reason: null,
  links: [],
  ...extra,
});
const registry = {
  tasks: [
    task('t1', 'Подписать договор с «Северным»', {
      due: day(-1),
      source: { chat: 'Проект «Северный»', who: 'Иван Петров', when: day(-3), ref: chats.north ? `whatsapp:${chats.north}:N1` : undefined },
    }),
    task('t2', 'Ответить Ивану про счёт на 240 000 ₽', { notes: [{ when: day(-1), text: 'ждёт до пятницы' }] }),
  ],
  last_id: 2,
};
writeFileSync(join(home, 'tasks.json'), JSON.stringify(registry, null, 2));

// Calendar files (the system calendar store on this platform): a weekly meeting that started
// four weeks ago, and a personal calendar with one event next week.
const cal = join(home, 'calendars');
mkdirSync(cal, { recursive: true, mode: 0o700 });
const stamp = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').slice(0, 15) + 'Z';
const monday = Date.now() - 28 * 86400000;
const ics = (name, events) =>
  ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//kelvory e2e//EN', `X-WR-CALNAME:${name}`, ...events, 'END:VCALENDAR', ''].join('\r\n');
writeFileSync(
  join(cal, 'work.ics'),
  ics('Рабочий', [
    'BEGIN:VEVENT',
    'UID:weekly-sync',
    `DTSTART:${stamp(monday - (monday % 86400000) + 10 * 3600000)}`,
    'DURATION:PT1H',
    'RRULE:FREQ=WEEKLY',
    'SUMMARY:Еженедельная планёрка',
    'ORGANIZER;CN=Анна Смирнова:mailto:anna@example.com',
    'URL:https://meet.example.com/weekly',
    'END:VEVENT',
  ]),
);
writeFileSync(
  join(cal, 'home.ics'),
  ics('Семья', ['BEGIN:VEVENT', 'UID:family-1', `DTSTART;VALUE=DATE:${day(7).replace(/-/g, '')}`, 'SUMMARY:День рождения мамы', 'END:VEVENT']),
);

// The analyst's card saved with an answer: a table, a KPI and a bar chart (team.test.mjs).
writeFileSync(
  join(hist, 'd4e5f6a7b8c9.json'),
  JSON.stringify({
    id: 'd4e5f6a7b8c9',
    title: 'Устройства по странам',
    created: now - 40 * 86400,
    messages: [
      { role: 'user', text: 'Сколько устройств по странам?', ts: now - 40 * 86400 },
      {
        role: 'assistant',
        text: 'Больше всего устройств в Бразилии.',
        ts: now - 40 * 86400 + 30,
        viz: [
          {
            employee: 'analyst',
            name: 'Аналитик данных',
            face: 'sana',
            icon: 'velto',
            question: 'Сколько устройств по странам?',
            text: 'Всего **420** устройств, из них 250 в Бразилии.',
            cents: 1.25,
            blocks: [
              { type: 'kpi', title: 'Устройств всего', value: 420 },
              { type: 'table', title: 'По странам', columns: ['Страна', 'Устройств'], rows: [['Бразилия', 250], ['Чили', 170]] },
              { type: 'bar', title: 'Устройства по странам', series: [{ name: 'devices', points: [{ x: 'Бразилия', y: 250 }, { x: 'Чили', y: 170 }] }] },
              { type: 'map', title: 'not drawn' },
            ],
          },
        ],
      },
    ],
  }),
);
// The watch's queue with one card of each kind. It is kept aside (e2e/watch_queue.json) and put
// in place by watch.test.mjs, so the other suites see the chat without cards.
const iso = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
const wcard = (id, kind, extra) => ({
  id,
  kind,
  text: '',
  quote: '',
  lang: 'ru',
  source: { chat: 'Команда продаж', who: 'Олег Смирнов', when: day(0) },
  key: `${kind[0]}:${id}`,
  found_at: iso(Date.now() - 3600000),
  ...extra,
});
const watchQueue = {
  pending: [
    wcard('w0a1b2c', 'needs_reply', {
      text: 'Олег ждёт подтверждения плана продаж на март',
      quote: 'Коллеги, план продаж на март готов',
      draft: 'Спасибо, Олег! Посмотрю план сегодня.',
      target: { source: 'teams', chat_id: '19:team-chat@thread.v2', msg_id: 'm1', chat: 'Команда продаж', ts: Date.now() / 1000 - 3600 },
    }),
    wcard('w1c2d3e', 'new_task', { text: 'Подготовить смету для «Северного»', due: day(2), source: { chat: 'Проект «Северный»', who: 'Иван Петров', when: day(0) } }),
    wcard('w2e3f4a', 'new_task', { text: 'Забронировать переговорную на пятницу', source: { chat: 'Офис', who: 'Анна Смирнова', when: day(0) } }),
    wcard('w3f4a5b', 'close_task', { task_id: 't2', reason: 'Иван подтвердил, что счёт оплачен' }),
    wcard('w4a5b6c', 'heads_up', { text: 'Поставка оборудования сдвигается на неделю', ttl_h: 24, source: { chat: 'Стройка: снабжение', who: 'Ольга', when: day(0) } }),
    wcard('w5b6c7d', 'heads_up', { text: 'Бухгалтерия закрывает месяц в четверг', source: { chat: 'Бухгалтерия', who: 'Мария', when: day(0) } }),
  ],
  notified: [],
  muted: [],
  dismissed: [],
};
mkdirSync(join(home, 'e2e'), { recursive: true });
writeFileSync(join(home, 'e2e', 'watch_queue.json'), JSON.stringify(watchQueue, null, 1));
