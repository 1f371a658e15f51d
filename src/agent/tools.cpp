#include "agent/tools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "connectors/registry.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/fspath.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "employees/roles.h"
#include "employees/usage.h"
#include "core/util/log.h"
#include "memory/msg_index.h"
#include "sources/attachments.h"
#include "sources/telegram.h"

namespace kelvory::tools {

const std::vector<std::string> IMG_EXT = {".bmp", ".gif", ".jpg", ".png", ".tif", ".heic", ".heif", ".jpeg", ".tiff", ".webp"};
const std::vector<std::string> OPENABLE_EXT = {
    ".pdf", ".doc", ".docx", ".odt", ".rtf", ".txt", ".md", ".csv", ".xls", ".xlsx", ".ods", ".ppt", ".pptx", ".odp",
    ".key", ".pages", ".numbers", ".bmp", ".gif", ".jpg", ".png", ".tif", ".heic", ".heif", ".jpeg", ".tiff", ".webp"};
const std::vector<std::string> VOICE_TOOL_NAMES = {
    "list_chats", "search_messages", "pending_mentions", "last_digest", "digest_history", "list_tasks",
    "add_tasks", "task_archive", "recall", "poc_card", "known_problems", "support_tickets", "velto_query",
    "ask_analyst", "calendar_events", "crm_search", "crm_deal", "jira_issues", "list_recordings",
    "search_recordings"};

namespace {

json fn(const char* name, const char* description, json properties, std::vector<std::string> required = {}) {
  json s = json::object();
  s["type"] = "function";
  s["name"] = name;
  s["description"] = description;
  json p = json::object();
  p["type"] = "object";
  p["properties"] = std::move(properties);
  if (!required.empty()) p["required"] = required;
  s["parameters"] = std::move(p);
  return s;
}

json prop(const char* type, const char* description = nullptr) {
  json p = {{"type", type}};
  if (description) p["description"] = description;
  return p;
}

json str_array(std::vector<std::string> items = {}) {
  json p = {{"type", "array"}, {"items", {{"type", "string"}}}};
  if (!items.empty()) p["items"]["enum"] = items;
  return p;
}

json scope_prop() { return {{"type", "string"}, {"enum", {"work", "personal"}}}; }

json source_prop() {
  return {{"type", "object"},
          {"properties", {{"chat", prop("string")}, {"who", prop("string")}, {"when", prop("string")}, {"ref", prop("string")}}}};
}

// Digest tools (their place in the catalogue: after fetch_messages).
void append_digest_tools(json& t) {
  t.push_back(fn("digest_history",
                 "ПАМЯТЬ о том, что уже было: пункты прошлых дайджестов за последние недели (чат, суть, категория, "
                 "дата), уже отфильтрованные и сжатые. Для брифинга к встрече и вопросов «что было с темой или "
                 "человеком» читай её ПЕРВОЙ (мгновенно и дёшево); только чего нет в памяти — точечный "
                 "search_messages. Перечитывать целые чаты вместо этого — ошибка.",
                 {{"limit", {{"type", "integer"}, {"default", 10}}}}));
  t.push_back(fn("last_digest",
                 "Отпечаток ПРОШЛОГО дайджеста: когда он был и какие пункты показал. Вызывай ПЕРВЫМ для любого "
                 "дайджеста: окно бери от его at (since), пункты без новых сообщений не повторяй, для прежних тем с "
                 "новыми сообщениями пиши «продолжение».",
                 {{"scope", scope_prop()}}));
  json item = {{"type", "object"},
               {"properties",
                {{"chat", prop("string")}, {"gist", prop("string")}, {"category", prop("string")}, {"last_msg", prop("string")}}},
               {"required", {"chat", "gist"}}};
  t.push_back(fn("save_digest",
                 "Сохранить отпечаток ТОЛЬКО ЧТО написанного дайджеста (вызывай в самом конце, после текста): по "
                 "пункту на тему — чат, суть одной строкой, категория, дата и время последнего сообщения темы. Без "
                 "этого следующий дайджест не знает, что уже показано.",
                 {{"scope", scope_prop()}, {"items", {{"type", "array"}, {"items", item}}}}, {"items"}));
}

// Context, people and facts tools (after save_digest).
void append_memory_tools(json& t) {
  t.push_back(fn("recall",
                 "Карточки контекста людей, проектов, клиентов и компаний, названных в вопросе или переписке: роли, "
                 "алиасы (один человек под разными фамилиями; проект = платформа = клиент), ключевые факты и "
                 "договорённости с датами. Вызывай ДО выводов о человеке или проекте. Без подтверждения.",
                 {{"names", str_array()}}, {"names"}));
  t.push_back(fn("facts",
                 "Реестр фактов, собранных из переписки: договорённости, цены, сроки, решения, обещания "
                 "пользователя и ему, контакты — каждый со ссылкой на сообщение. На вопросы о ценах, "
                 "договорённостях, обещаниях и сроках вызывай ПЕРВЫМ, до search_messages.",
                 {{"query", prop("string", "тема, компания, слово из факта")},
                  {"who", prop("string", "человек или компания")},
                  {"kinds", str_array({"agreement", "price", "deadline", "decision", "promise_mine", "promise_theirs",
                                       "contact"})},
                  {"days", {{"type", "number"}, {"default", 365}}}}));
  t.push_back(fn("money_report",
                 "«Где деньги лежат»: структурированный обзор из реестра фактов — просроченные обещания нам и "
                 "наши, ближайшие сроки, деньги в движении, продления, замолчавшие клиенты; у каждого пункта метка "
                 "источника. Для вопросов о деньгах, долгах, продлениях и для еженедельного обзора.",
                 {{"days", {{"type", "number"}, {"default", 30}}}}));
  json fact_item = {{"type", "object"},
                    {"properties", {{"text", prop("string")}, {"source", prop("string")}}},
                    {"required", {"text"}}};
  json card_item = {{"type", "object"},
                    {"properties",
                     {{"name", prop("string")},
                      {"kind", {{"type", "string"}, {"enum", {"person", "project", "org"}}}},
                      {"aliases", str_array()},
                      {"facts", {{"type", "array"}, {"items", fact_item}}}}},
                    {"required", {"name", "kind", "facts"}}};
  t.push_back(fn("remember",
                 "Запомнить устойчивые факты о людях и проектах в карточках контекста (одной пачкой, одно "
                 "подтверждение): роль, зона ответственности, алиасы, масштаб и условия проекта (из poc_card или "
                 "брифа платформы), важные договорённости. По прямой просьбе пользователя («запомни…») или после "
                 "дайджеста для 1–5 действительно новых фактов. Никогда — мимолётные детали, эмоции и чужие личные "
                 "подробности.",
                 {{"items", {{"type", "array"}, {"items", card_item}}}}, {"items"}));
  t.push_back(fn("forget",
                 "Удалить карточку или один её факт — только по прямой просьбе пользователя. Требует подтверждения.",
                 {{"name", prop("string")}, {"fact", prop("string", "часть текста факта; пусто — вся карточка")}},
                 {"name"}));
}

// Task tools (after read_attachment).
void append_task_tools(json& t) {
  t.push_back(fn("list_tasks",
                 "Реестр задач пользователя: что на нём висит. ОБЯЗАТЕЛЬНО вызывай перед дайджестом и перед ответом "
                 "на вопросы, какие задачи на нём, что он должен, что можно закрыть; новые обязательства сверяй с "
                 "открытыми задачами, не дублируй.",
                 {{"status", {{"type", "string"}, {"enum", {"open", "done", "all"}}, {"default", "open"}}}}));
  json task_item = {{"type", "object"},
                    {"properties",
                     {{"text", prop("string", "коротко, с именем контрагента")},
                      {"source", source_prop()},
                      {"due", prop("string", "YYYY-MM-DD или пусто")}}},
                    {"required", {"text"}}};
  t.push_back(fn("add_tasks",
                 "Добавить НОВЫЕ обязательства пользователя в реестр (одной пачкой, одно подтверждение): только то, "
                 "что ждут лично от пользователя или что он пообещал; ничего, что уже есть в list_tasks. source — "
                 "откуда (чат, автор, дата сообщения, ссылка из транскрипта); due — срок ISO, если назван. Задачи, "
                 "которые пользователь раньше отклонил, снова не предлагай, если только он ЯВНО не просит — тогда "
                 "повтори вызов с force=true.",
                 {{"items", {{"type", "array"}, {"items", task_item}}},
                  {"force", prop("boolean", "true, когда пользователь явно просит добавить ранее отклонённую задачу")}},
                 {"items"}));
  t.push_back(fn("task_archive",
                 "Архив закрытых задач: сколько закрыто (всего и за 7 дней), какие повторяются, последние записи с "
                 "датами и источниками. Для вопросов, сколько закрыто за неделю и какие задачи возвращаются; query "
                 "фильтрует текст, days — дату закрытия.",
                 {{"query", prop("string")}, {"days", prop("integer")}}));
  t.push_back(fn("close_task",
                 "Закрыть задачу как сделанную или снятую, ТОЛЬКО когда пользователь явно согласился (его спросят). "
                 "Сам по себе только предлагай «похоже, сделано — закрыть?». reason — что подтверждает (сообщение, дата).",
                 {{"task_id", prop("string")}, {"reason", prop("string")}}, {"task_id"}));
  t.push_back(fn("link_task",
                 "Новое сообщение относится к существующей задаче: прикрепи его (источник и заметку) вместо "
                 "создания дубля. Без подтверждения.",
                 {{"task_id", prop("string")}, {"source", source_prop()}, {"note", prop("string")}}, {"task_id"}));
  t.push_back(fn("update_task",
                 "Уточнить формулировку или срок существующей задачи (по просьбе пользователя или когда срок назван "
                 "в переписке).",
                 {{"task_id", prop("string")}, {"text", prop("string")}, {"due", prop("string")}}, {"task_id"}));
}

// Calendar tools (before search_messages).
void append_calendar_tools(json& t) {
  t.push_back(fn("calendar_events",
                 "Календарь пользователя (Exchange, только чтение): встречи со временем, участниками и статусом "
                 "ответа. offset_days сдвигает окно от сегодня (0 — сегодня, 1 — завтра, -1 — вчера), days — его "
                 "длина. Для брифинга к встрече подтяни участников через recall, партнёра — poc_card, прежние "
                 "договорённости — поиском по чатам, жалобы — known_problems, и сведи это в догадку о цели "
                 "встречи. Приватные события показаны как «занято».",
                 {{"offset_days", {{"type", "integer"}, {"default", 0}}}, {"days", {{"type", "integer"}, {"default", 1}}}}));
  t.push_back(fn("calendar_add",
                 "Записать событие в локальный календарь пользователя (не Exchange): визит, поездка, напоминание "
                 "отвести ребёнка к врачу, день рождения. Когда пользователь просит отметить или напомнить что-то "
                 "на дату. Дата абсолютная, считай её от строки «Сейчас» сообщения. personal — семья, дом, "
                 "здоровье, друзья. Событие попадает в дайджест накануне и в сам день.",
                 {{"title", prop("string")},
                  {"date", prop("string", "YYYY-MM-DD")},
                  {"time", prop("string", "HH:MM или пусто")},
                  {"personal", {{"type", "boolean"}, {"default", false}}},
                  {"note", prop("string")}},
                 {"title", "date"}));
  t.push_back(fn("calendar_done",
                 "Отметить событие локального календаря выполненным или неактуальным; id — из локальной части "
                 "calendar_events.",
                 {{"id", prop("integer")},
                  {"status", {{"type", "string"}, {"enum", {"done", "dismissed"}}, {"default", "done"}}}},
                 {"id"}));
}

// Business tools: the helpdesk (after the memory tools), the CRM and the tracker (after the
// recordings), and the analytics engine (at the end of the catalogue).
void append_support_tools(json& t) {
  t.push_back(fn("support_tickets",
                 "Тикеты саппорта Zendesk, только чтение. mode=\"stale\" — залежавшийся бэклог (без движения дольше "
                 "idle дней и не взятые «new»): ответ на вопрос, что горит в саппорте; \"search\" — поиск в синтаксисе "
                 "Zendesk (например «type:ticket status:open tags:player» или имя клиента), когда в разговоре всплывает "
                 "партнёр; \"ticket\" — один тикет с последними комментариями для разбора по существу.",
                 {{"mode", {{"type", "string"}, {"enum", {"stale", "search", "ticket"}}}},
                  {"query", prop("string", "для search: запрос в синтаксисе Zendesk")},
                  {"id", prop("integer", "для ticket: номер тикета")},
                  {"idle", {{"type", "integer"}, {"description", "для stale: дней без движения"}, {"default", 30}}},
                  {"limit", prop("integer")}},
                 {"mode"}));
}

// The recordings mirror (between the helpdesk and the CRM).
void append_recording_tools(json& t) {
  t.push_back(fn("list_recordings",
                 "Записи встреч с диктофона Plaud (локальное зеркало): каталог с датой, длительностью и саммари, "
                 "новые сверху. Что было на встрече — смотри саммари; полный текст через recording_transcript — "
                 "только когда саммари нет или пользователь хочет подробностей.",
                 {{"days", {{"type", "integer"}, {"description", "за сколько дней (0 — вся история)"}, {"default", 14}}},
                  {"query", prop("string", "фильтр по названию записи")}}));
  t.push_back(fn("search_recordings",
                 "Поиск по СОДЕРЖАНИЮ записей (расшифровки и саммари, локальный индекс); возвращает фрагменты "
                 "вокруг совпадений. Морфологии нет: добавляй формы слов и синонимы.",
                 {{"query", prop("string")}, {"k", {{"type", "integer"}, {"default", 8}}}}, {"query"}));
  t.push_back(fn("recording_transcript",
                 "Полная расшифровка одной записи по id (из двух инструментов выше), со спикерами и тайм-кодами. "
                 "Длинная: вызывай, только когда саммари и фрагментов мало.",
                 {{"id", prop("string")}}, {"id"}));
}

void append_crm_tracker_tools(json& t) {
  t.push_back(fn("crm_search",
                 "CRM (Pipedrive, собственное подключение пользователя): поиск сделок, организаций и людей по имени. "
                 "Когда упомянут партнёр, клиент или лид — подтяни сделку вместе с poc_card: CRM показывает стадию "
                 "продажи, владельца и заметки, анкета POC — оборудование и цели пилота. Только чтение.",
                 {{"query", prop("string")}}, {"query"}));
  t.push_back(fn("crm_deal",
                 "Одна сделка Pipedrive по id (из crm_search): стадия, владелец, организация, контакт, "
                 "пользовательские поля (страна, отрасль, тип партнёра), последние заметки и активности.",
                 {{"id", prop("integer")}}, {"id"}));
  t.push_back(fn("crm_pipeline",
                 "Сводка открытых сделок Pipedrive: сколько на каждой стадии и какие сделки застряли на своей "
                 "стадии дольше stalled_days дней. Для вопросов, что в воронке и что не движется.",
                 {{"stalled_days", {{"type", "integer"}, {"default", 30}}}}));
  t.push_back(fn("jira_issues",
                 "Задачи Jira пользователя по ключам: статус, резолюция, последние комментарии. КОГДА В ПЕРЕПИСКЕ "
                 "ВСТРЕЧАЕТСЯ НОМЕР ТИКЕТА — СРАЗУ ПОДТЯНИ ЕГО: статус и комментарии почти всегда меняют картину "
                 "(половина упомянутых в чатах тикетов уже закрыта, а в комментариях висят вопросы без ответа). "
                 "Никогда не пересказывай тикет по одному названию.",
                 {{"keys", str_array()}}, {"keys"}));
  t.push_back(fn("jira_search",
                 "Поиск в Jira по JQL, например \"assignee = currentUser() AND status != Done ORDER BY updated DESC\" "
                 "или \"labels = Insight ORDER BY created DESC\". Возвращает ключ, название, статус, исполнителя.",
                 {{"jql", prop("string")}, {"limit", {{"type", "integer"}, {"default", 20}}}}, {"jql"}));
}

// The team's tools: the submission register, internet search and the known-problem base.
void append_team_tools(json& t) {
  t.push_back(fn("poc_card",
                 "Анкета POC или проекта партнёра или конечного клиента из реестра анкет (чат «New project "
                 "submissions»): оборудование, число устройств, платформа, цели, критерии успеха, бюджет, сроки. "
                 "Вызывай, как только всплывает партнёр, клиент или проект, ДО выводов о масштабе и приоритете.",
                 {{"query", prop("string", "название или часть названия партнёра или клиента")}}, {"query"}));
  t.push_back(fn("web_search",
                 "Поиск в интернете через сервис (свежие факты с источниками). Вызывай (1) когда пользователь явно "
                 "просит поискать в интернете, узнать, что делает конкурент, что пишут о технологии; (2) в дайджесте "
                 "для раздела «Идея» — не больше ОДНОГО вызова на выпуск и только когда идее нужен внешний контекст "
                 "(рынок, конкурент, технология, регулирование). Не для фактов из переписки. Ответ — пункты с датой и "
                 "источником; в тексте называй домен.",
                 {{"query", prop("string")}, {"k", {{"type", "integer"}, {"default", 5}}}}, {"query"}));
  t.push_back(fn("known_problems",
                 "База известных проблем продукта (классы проблем из чатов с партнёрами, спецификации исправлений, "
                 "статус в бэклоге). Вызывай на каждую техническую жалобу партнёра или клиента (плеер, установка, "
                 "CMS, детекция, железо, доступ): возвращает ближайшие классы со статусом и стандартным "
                 "исправлением. symptom — жалоба своими словами.",
                 {{"symptom", prop("string")}, {"k", prop("integer")}}, {"symptom"}));
}

void append_velto_tools(json& t) {
  t.push_back(fn("velto_query",
                 "Готовый запрос к данным платформ VELTO: таблица за секунды, без анализа. Имена запросов: "
                 "search_platforms(text), platform_brief(platform_id), fleet_offline_devices(hours), "
                 "fleet_data_stopped(days), fleet_anomalies(days), renewals_due(days_ahead), churn_signals, "
                 "license_utilization, trials_expiring(days_ahead), new_paid(days), "
                 "active_platforms(group_by=product|country|partner), top_platforms_visitors(days), "
                 "top_platforms_shows(days), ova_usage(days, group_by), ova_gaps(days). Когда речь о конкретном "
                 "клиенте — сначала search_platforms.",
                 {{"name", prop("string")},
                  {"params", {{"type", "object"},
                              {"description", "параметры запроса, например {\"text\": \"extra\"} или {\"days_ahead\": 30}"},
                              {"additionalProperties", true}}}},
                 {"name"}));
  t.push_back(fn("velto_ask",
                 "Спросить аналитика VELTO о данных всех платформ (движок \"Orvane Agents\"): он сам выбирает "
                 "запросы, сравнивает, делает выводы и возвращает таблицы и ссылку на отчёт; 15–40 секунд. Для "
                 "сложных вопросов; для простой таблицы — velto_query.",
                 {{"question", prop("string")}}, {"question"}));
}

json build_tools() {
  json t = json::array();
  t.push_back(fn("list_chats",
                 "Чаты, которые пользователь выбрал для чтения, по источникам: тип и последняя активность. "
                 "С all=true — все чаты источников, включая невыбранные (только названия).",
                 {{"source", {{"type", "string"}, {"enum", {"whatsapp", "telegram", "teams", "all"}}, {"default", "all"}}},
                  {"all", {{"type", "boolean"}, {"default", false}}}}));
  t.push_back(fn("fetch_messages",
                 "Сообщения выбранных чатов за N дней. Возвращает манифест (чаты и количество) и текст до лимита "
                 "символов. Для длинных периодов лучше summarize_chats.",
                 {{"days", {{"type", "number"}, {"description", "глубина в днях"}, {"default", 1}}},
                  {"since", prop("string", "ISO-время начала окна, например at из last_digest; важнее days")},
                  {"sources", str_array({"whatsapp", "telegram", "teams", "teams_channels"})},
                  {"chat_ids", str_array()},
                  {"tier", prop("integer", "1 — рабочие (по умолчанию), 2 — личные, 3 — социальный фон")},
                  {"transcribe", prop("boolean", "сразу расшифровать голосовые (медленно)")},
                  {"max_chars", prop("integer")}},
                 {"days"}));
  append_digest_tools(t);
  append_memory_tools(t);
  append_support_tools(t);
  append_recording_tools(t);
  append_crm_tracker_tools(t);
  append_calendar_tools(t);
  t.push_back(fn("search_messages",
                 "Поиск по словам в тексте и в имени отправителя в выбранных чатах, письмах и вложениях за N дней "
                 "(по умолчанию год): находит сообщения, где есть все слова запроса в любом порядке и в любой "
                 "форме (слова из одной-двух букв — только целиком; служебные слова не учитываются); если таких "
                 "нет, а слов три и больше — сообщения со всеми словами, кроме одного. Лучшие совпадения — те, где "
                 "слова стоят рядом. Возвращает совпадения с соседними сообщениями и пометкой «ответ на», каждое "
                 "с меткой ⟨cN⟩ для цитирования.",
                 {{"query", prop("string", "ключевые слова: тема, имена, названия, суммы (не весь вопрос целиком)")},
                  {"days", {{"type", "number"}, {"default", 365}}},
                  {"tier", prop("integer", "1 — рабочие (по умолчанию), 2 — личные, 3 — социальный фон, 0 — все")},
                  {"sources", str_array({"whatsapp", "telegram", "teams", "mail"})}},
                 {"query"}));
  t.push_back(fn("summarize_chats",
                 "Сжать каждый чат отдельно под вопрос (map-шаг) и вернуть только выжимки. Для дайджестов за 2 дня "
                 "и больше или когда fetch_messages обрезал текст.",
                 {{"days", prop("number")},
                  {"since", prop("string", "ISO-время начала окна; важнее days")},
                  {"question", prop("string", "что именно извлечь: сроки, вопросы ко мне, решения, деньги")},
                  {"sources", str_array()},
                  {"chat_ids", str_array()},
                  {"tier", prop("integer")}},
                 {"days", "question"}));
  t.push_back(fn("transcribe_voice",
                 "Расшифровать голосовое по его ссылке из транскрипта (\"wa:...\" или \"tg:<chat>:<msg>\").",
                 {{"ref", prop("string")}}, {"ref"}));
  t.push_back(fn("pending_mentions",
                 "Упоминания пользователя в каналах Teams, на которые он не ответил (за N дней; без days — за всё время).",
                 {{"days", prop("number")}}));
  t.push_back(fn("open_attachment",
                 "Открыть вложение (ссылка wa:, tg:, mail:) в системной программе пользователя. Требует "
                 "подтверждения. Чтобы прочитать содержимое самому — read_attachment.",
                 {{"ref", prop("string")}}, {"ref"}));
  t.push_back(fn("send_message",
                 "Отправить сообщение от имени пользователя: Telegram и Teams — в чат, почта — ответом на письмо "
                 "(reply_ref — id письма из транскрипта; ветка продолжается). chat_id и chat_name бери из "
                 "list_chats или из полученных сообщений, никогда не выдумывай. Пользователь видит текст и "
                 "получателя и подтверждает; без его «да» ничего не уходит. Вызывай, когда явно просят написать, "
                 "ответить или отправить. Пиши на языке чата получателя.",
                 {{"source", {{"type", "string"}, {"enum", {"telegram", "teams", "mail"}}}},
                  {"chat_id", prop("string")},
                  {"chat_name", prop("string")},
                  {"text", prop("string")},
                  {"reply_ref", prop("string", "id сообщения или письма, на которое отвечаем; для почты обязателен")}},
                 {"source", "chat_id", "chat_name", "text"}));
  t.push_back(fn("show_attachment",
                 "Показать пользователю картинки вложения прямо в чате. Когда просят показать, прислать или "
                 "посмотреть фото или скриншот. Текст с картинки — read_attachment; не картинка — open_attachment. "
                 "name выбирает один файл, если их несколько.",
                 {{"ref", prop("string")}, {"name", prop("string")}}, {"ref"}));
  t.push_back(fn("read_attachment",
                 "Прочитать содержимое вложения самому: PDF, Word и текстовые форматы извлекаются в текст. Для "
                 "письма с пометкой «[вложения: …; ref=mail:…]», суть которого во вложении (договор, счёт, ТЗ), "
                 "прочитай его, прежде чем пересказывать письмо по превью.",
                 {{"ref", prop("string")}, {"name", prop("string")}}, {"ref"}));
  append_task_tools(t);
  append_team_tools(t);
  append_velto_tools(t);
  return t;
}

json build_employee_tools() {
  json e = json::object();
  e["analyst"] = fn("ask_analyst",
                    "Спросить аналитика данных: он отвечает по базе продукта — платформы, устройства, подписки, "
                    "трафик клиентов, продукт \"Orvane Agents\". Передай вопрос целиком, своими словами, с нужным "
                    "контекстом (какой клиент, какой период, что известно): у аналитика своя история, твоих "
                    "сообщений он не видит. Отвечает за 10–60 секунд, часто с графиками; пользователь видит ответ целиком.",
                    {{"question", prop("string")}}, {"question"});
  return e;
}

bool in(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

const json& TOOLS() {
  static const json t = build_tools();
  return t;
}

const json& EMPLOYEE_TOOLS() {
  static const json e = build_employee_tools();
  return e;
}

json select_main(const json& catalogue, const std::set<std::string>& active_roles) {
  std::set<std::string> drop;
  for (const auto& r : roles::ROLES()) {
    if (!r.tools) continue;
    bool on = active_roles.count(r.key) > 0;
    if ((r.mode == roles::MODE_DELEGATE && on) || (r.mode == roles::MODE_CORE && !on))
      drop.insert(r.tools->begin(), r.tools->end());
  }
  json out = json::array();
  for (const auto& s : catalogue)
    if (!drop.count(s["name"].get<std::string>())) out.push_back(s);
  for (const auto& r : roles::ROLES())
    if (r.mode == roles::MODE_DELEGATE && active_roles.count(r.key) && EMPLOYEE_TOOLS().contains(r.key))
      out.push_back(EMPLOYEE_TOOLS()[r.key]);
  return out;
}

json select_role(const json& catalogue, std::string_view role) {
  json out = json::array();
  const roles::Role* r = roles::find(role);
  if (!r || !r->tools) return out;
  for (const auto& s : catalogue)
    if (in(*r->tools, s["name"].get<std::string>())) out.push_back(s);
  return out;
}

json select_voice(const json& main_set) {
  json out = json::array();
  for (const auto& s : main_set)
    if (in(VOICE_TOOL_NAMES, s["name"].get<std::string>())) out.push_back(s);
  return out;
}

std::string safe_name(std::string_view name) { return attachments::safe_name(name); }

std::vector<fs::path> resolve_attachments(const Sources& sources, const std::string& ref,
                                          std::optional<int64_t> max_bytes,
                                          const std::optional<std::vector<std::string>>& allowed_ext, double timeout) {
  return attachments::resolve(sources, ref, max_bytes, allowed_ext, timeout);
}

std::string scrub(std::string_view in_text) { return connectors::sanitize(in_text); }

std::string safe_err(std::string_view prefix, const std::exception& e) {
  std::string msg = text::cut(e.what(), 200, "");
  return scrub(std::string(prefix) + ": " + error_type(e) + ": " + msg);
}

std::string dump(const json& j) {
  std::string s = json_store::dump_spaced(j);
  if (text::length(s) > MAX_OUTPUT_CHARS) s = text::cut(s, MAX_OUTPUT_CHARS, "") + " …\"(обрезано — сузь limit)\"";
  return s;
}

std::string err(std::string_view t) { return json_store::dump_spaced(json{{"error", std::string(t)}}); }

void SystemOpener::open(const fs::path& file) {
#ifdef __APPLE__
  process::spawn_detached({"open", file.string()});
#else
  process::spawn_detached({"xdg-open", file.string()});
#endif
}

}  // namespace kelvory::tools

namespace kelvory {

using namespace tools;

namespace {

// A call with an argument the tool does not take, or without a required one.
class ArgumentError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* type() const noexcept override { return "TypeError"; }
};

using Method = std::string (Toolbox::*)(const json&);
const std::map<std::string, Method, std::less<>>& methods() {
  static const std::map<std::string, Method, std::less<>> m = {
      {"list_chats", &Toolbox::t_list_chats},
      {"fetch_messages", &Toolbox::t_fetch_messages},
      {"search_messages", &Toolbox::t_search_messages},
      {"summarize_chats", &Toolbox::t_summarize_chats},
      {"transcribe_voice", &Toolbox::t_transcribe_voice},
      {"pending_mentions", &Toolbox::t_pending_mentions},
      {"open_attachment", &Toolbox::t_open_attachment},
      {"send_message", &Toolbox::t_send_message},
      {"show_attachment", &Toolbox::t_show_attachment},
      {"read_attachment", &Toolbox::t_read_attachment},
      {"last_digest", &Toolbox::t_last_digest},
      {"save_digest", &Toolbox::t_save_digest},
      {"digest_history", &Toolbox::t_digest_history},
      {"list_tasks", &Toolbox::t_list_tasks},
      {"add_tasks", &Toolbox::t_add_tasks},
      {"task_archive", &Toolbox::t_task_archive},
      {"close_task", &Toolbox::t_close_task},
      {"link_task", &Toolbox::t_link_task},
      {"update_task", &Toolbox::t_update_task},
      {"calendar_events", &Toolbox::t_calendar_events},
      {"calendar_add", &Toolbox::t_calendar_add},
      {"calendar_done", &Toolbox::t_calendar_done},
      {"recall", &Toolbox::t_recall},
      {"facts", &Toolbox::t_facts},
      {"money_report", &Toolbox::t_money_report},
      {"remember", &Toolbox::t_remember},
      {"forget", &Toolbox::t_forget},
      {"support_tickets", &Toolbox::t_support_tickets},
      {"crm_search", &Toolbox::t_crm_search},
      {"crm_deal", &Toolbox::t_crm_deal},
      {"crm_pipeline", &Toolbox::t_crm_pipeline},
      {"jira_issues", &Toolbox::t_jira_issues},
      {"jira_search", &Toolbox::t_jira_search},
      {"velto_query", &Toolbox::t_velto_query},
      {"velto_ask", &Toolbox::t_velto_ask},
      {"poc_card", &Toolbox::t_poc_card},
      {"web_search", &Toolbox::t_web_search},
      {"known_problems", &Toolbox::t_known_problems},
      {"ask_analyst", &Toolbox::t_ask_analyst},
      {"list_recordings", &Toolbox::t_list_recordings},
      {"search_recordings", &Toolbox::t_search_recordings},
      {"recording_transcript", &Toolbox::t_recording_transcript},
  };
  return m;
}

const json* schema_of(const std::string& name) {
  for (const auto& s : TOOLS())
    if (s["name"] == name) return &s;
  for (const auto& [k, s] : EMPLOYEE_TOOLS().items())
    if (s["name"] == name) return &s;
  return nullptr;
}

std::string round2(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return buf;
}

}  // namespace

struct Toolbox::MePattern {
  msg_index::NamePattern pattern;
};

Toolbox::Toolbox(tools::Sources sources, config::Shared& cfg, Options opt)
    : Toolbox(SourcesFn([fixed = std::move(sources)] { return fixed; }), cfg, std::move(opt)) {}

Toolbox::Toolbox(SourcesFn sources, config::Shared& cfg, Options opt)
    : sources_(std::move(sources)), cfg_(cfg), opt_(std::move(opt)) {
  if (!opt_.opener) opt_.opener = std::make_shared<SystemOpener>();
}

tools::Sources Toolbox::sources() const {
  tools::Sources now = sources_ ? sources_() : tools::Sources{};
  forget_replaced(now);
  return now;
}

void Toolbox::forget_replaced(const tools::Sources& now) const {
  std::lock_guard lock(cache_mu_);
  std::set<std::string> names;
  for (const auto& [n, _] : seen_) names.insert(n);
  for (const auto& [n, _] : now) names.insert(n);
  for (const auto& n : names) {
    auto it = now.find(n);
    const Source* cur = it == now.end() ? nullptr : it->second.get();
    auto was = seen_.find(n);
    if (was != seen_.end() && was->second == cur) continue;
    if (was != seen_.end()) {
      // Loaded lists of the old object (and, for Teams, of its channels) are no longer true.
      std::vector<std::string> prefixes = {n + "|"};
      if (n == "teams") prefixes.push_back("teams_channels|");
      for (auto c = cache_.begin(); c != cache_.end();) {
        bool drop = false;
        for (const auto& p : prefixes) drop = drop || text::starts_with(c->first, p);
        c = drop ? cache_.erase(c) : std::next(c);
      }
    }
    if (cur) seen_[n] = cur;
    else seen_.erase(n);
  }
}

Toolbox::~Toolbox() = default;

void Toolbox::progress(const std::string& line) {
  if (opt_.progress) opt_.progress(line);
  else std::cout << line << std::endl;
}

void Toolbox::connect(Summarize summarize, std::function<bool()> cancelled) {
  summarize_ = std::move(summarize);
  cancelled_ = std::move(cancelled);
}

void Toolbox::start_question(int limit) {
  web_calls = 0;
  web_limit = limit;
}

json Toolbox::tools_for_main(const std::set<std::string>& active_roles) const {
  return select_main(TOOLS(), active_roles);
}
json Toolbox::tools_for_role(std::string_view role) const { return select_role(TOOLS(), role); }
json Toolbox::tools_for_voice(const std::set<std::string>& active_roles) const {
  return select_voice(tools_for_main(active_roles));
}

std::shared_ptr<Source> Toolbox::source(const std::string& name) const {
  tools::Sources now = sources();
  auto it = now.find(name);
  return it == now.end() ? nullptr : it->second;
}

std::optional<bool> Toolbox::ask(const std::string& question) {
  if (!opt_.confirm) return std::nullopt;  // nobody to ask: nothing is sent or opened
  return opt_.confirm(question);
}

std::string Toolbox::call(const std::string& name, const json& args) {
  auto it = methods().find(name);
  if (it == methods().end()) return err("unknown tool " + name);
  // Attribution to a role.
  std::optional<std::string> owner = opt_.role_owner;
  if (!owner) {
    for (const auto& [role, names] : roles::CORE_ROLE_TOOLS())
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        owner = role;
        if (opt_.on_join) opt_.on_join(role);
        break;
      }
    if (!owner && text::starts_with(name, "ask_")) owner = name.substr(4);
    else if (!owner && roles::DELEGATED_TOOLS().count(name)) used_delegated.insert(name);
  }
  if (owner) used_roles.insert(*owner);
  // The journal counts what each employee did; the assistant's own tools count for the assistant
  // (its profile line shows the digests it saved). A journal failure never stops the tool.
  {
    std::string who = owner ? *owner : (roles::DELEGATED_TOOLS().count(name) ? "" : "assistant");
    if (!who.empty()) {
      try {
        usage::tool_event(who, name);
      } catch (const std::exception& e) {
        log::failure("employees usage", e);
      }
    }
  }
  try {
    json a = args.is_null() ? json::object() : args;
    if (!a.is_object()) throw ArgumentError(name + ": arguments must be an object");
    if (const json* s = schema_of(name)) {
      const json& props = (*s)["parameters"]["properties"];
      for (const auto& [k, v] : a.items())
        if (!props.contains(k)) throw ArgumentError("t_" + name + "() got an unexpected keyword argument '" + k + "'");
      if ((*s)["parameters"].contains("required"))
        for (const auto& r : (*s)["parameters"]["required"])
          if (!a.contains(r.get<std::string>()) && !(name == "fetch_messages" && r == "days"))
            throw ArgumentError("t_" + name + "() missing required argument '" + r.get<std::string>() + "'");
    }
    return (this->*(it->second))(a);
  } catch (const std::exception& e) {
    return err(scrub(error_text(e)));
  }
}

// ---- loading

double Toolbox::_days_from(const json& since, const json& days) {
  if (since.is_string() && !since.get<std::string>().empty()) {
    if (auto t = timefmt::parse_iso(since.get<std::string>())) {
      double d = (timefmt::now() - *t) / 86400.0;
      return std::clamp(d, 1.0 / 48, 60.0);
    }
  }
  if (days.is_number() && days.get<double>() != 0) return days.get<double>();
  return 1;
}

void Toolbox::_mark_mentions(std::vector<Message>& messages) {
  std::call_once(me_once_, [&] {
    std::optional<std::string> dn;
    if (opt_.display_name) {
      try {
        dn = opt_.display_name();
      } catch (...) {
      }
    }
    me_ = std::make_shared<MePattern>(MePattern{msg_index::NamePattern(cfg(), dn)});
  });
  if (me_ && !me_->pattern.empty()) msg_index::mark(messages, me_->pattern);
}

Toolbox::Loaded Toolbox::cached(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

Toolbox::Loaded Toolbox::keep(const std::string& key, std::vector<Message>&& messages) {
  auto list = std::make_shared<const std::vector<Message>>(std::move(messages));
  std::lock_guard lock(cache_mu_);
  cache_[key] = list;
  return list;
}

Toolbox::Loaded Toolbox::_load_source(const std::string& name, double days, double since, const Ids& chat_ids,
                                      std::optional<int> tier, bool transcribe) {
  auto src = source(name);
  if (!src) return std::make_shared<const std::vector<Message>>();  // switched off meanwhile
  std::string key = name + "|" + round2(days) + "|" + (tier ? std::to_string(*tier) : "all") + "|" +
                    (transcribe ? "1" : "0") + "|";
  if (chat_ids)
    for (const auto& id : *chat_ids) key += id + ",";
  if (auto hit = cached(key)) return hit;
  json cfg_now = cfg();
  json sel = config::whitelist(cfg_now, name, tier);
  std::vector<ChatSel> entries;
  if (sel.is_string() && sel == "all") {
    progress(i18n::t("st_scan", {{"name", name}}));
    HasChannels* hc = capability<HasChannels>(*src);
    if (hc) {
      for (const auto& c : hc->active_chats(since, [&](int n, int total) {
             progress(i18n::t("st_found", {{"name", name}, {"n", n}, {"more", std::string(n < total ? "…" : "")}}));
           }))
        entries.push_back(ChatSel{c.id, c.name, tier.value_or(1)});
    } else {
      for (const auto& c : src->list_chats()) entries.push_back(ChatSel{c.id, c.name, tier.value_or(1)});
    }
  } else {
    entries = selections_from_json(sel);
  }
  if (chat_ids) {
    std::vector<ChatSel> kept;
    for (auto& e : entries)
      if (chat_ids->count(e.id)) kept.push_back(std::move(e));
    entries = std::move(kept);
  }
  if (name == "teams" && !chat_ids && entries.size() > TEAMS_NARROW) {
    if (HasChannels* hc = capability<HasChannels>(*src)) {
      try {
        std::set<std::string> act;
        for (const auto& c : hc->active_chats(since)) act.insert(c.id);
        std::vector<ChatSel> kept;
        for (auto& e : entries)
          if (act.count(e.id)) kept.push_back(std::move(e));
        entries = std::move(kept);
      } catch (const Error&) {
        // keep them all
      }
    }
  }
  std::vector<Message> msgs;
  if (!entries.empty()) {
    progress(i18n::t("st_read", {{"name", name}, {"n", static_cast<int>(entries.size())}}));
    FetchOptions fo;
    fo.transcribe_voice = transcribe;
    fo.cancelled = [this] { return stopped(); };
    if (name == "teams")
      fo.progress = [&](int d, int t) { progress(i18n::t("st_read_n", {{"name", name}, {"d", d}, {"t", t}})); };
    try {
      msgs = src->fetch(entries, since, fo);
      if (stopped()) throw Cancelled();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (stopped() || std::string(e.what()) == "cancelled_by_user") throw Cancelled();
      msgs = {message::note(name, "", "[" + name + "]", since,
                            "[источник недоступен: " + scrub(error_text(e)) + "]")};
    }
    progress(i18n::t("st_msgs", {{"name", name}, {"n", static_cast<int>(msgs.size())}}));
    _mark_mentions(msgs);
  }
  return keep(key, std::move(msgs));
}

std::vector<Message> Toolbox::_load(double days, const Names& sources, const Ids& chat_ids, std::optional<int> tier,
                                    bool transcribe) {
  auto wanted = [&](const std::string& n) {
    return !sources || std::find(sources->begin(), sources->end(), n) != sources->end();
  };
  double since = timefmt::now() - days * 86400.0;
  std::vector<Loaded> parts;
  for (const std::string name : {"whatsapp", "telegram", "teams"}) {
    if (stopped()) throw Cancelled();
    if (!wanted(name) || !source(name)) continue;
    parts.push_back(_load_source(name, days, since, chat_ids, tier, transcribe));
  }
  if (auto mail = wanted("mail") ? source("mail") : nullptr; mail && !chat_ids && tier.value_or(1) == 1) {
    std::string key = "mail|" + round2(days);
    Loaded list = cached(key);
    if (!list) {
      std::vector<Message> msgs;
      progress(i18n::t("st_read", {{"name", "mail"}, {"n", 2}}));
      try {
        FetchOptions fo;
        fo.cancelled = [this] { return stopped(); };
        msgs = mail->fetch({}, since, fo);
      } catch (const std::exception& e) {
        msgs = {message::note("mail", "", "[mail]", since, "[почта недоступна: " + scrub(error_text(e)) + "]")};
      }
      progress(i18n::t("st_msgs", {{"name", "mail"}, {"n", static_cast<int>(msgs.size())}}));
      list = keep(key, std::move(msgs));
    }
    parts.push_back(std::move(list));
  }
  if (auto teams = wanted("teams_channels") ? source("teams") : nullptr; teams && !chat_ids) {
    std::string key = "teams_channels|" + round2(days);
    Loaded list = cached(key);
    if (!list) {
      std::vector<Message> msgs;
      std::vector<ChannelSel> channels;
      json conf = cfg_.get("teams_channels", json::array());
      if (conf.is_array())
        for (const auto& c : conf)
          if (c.is_object())
            channels.push_back({c.value("name", ""), c.value("team", ""), c.value("channel", "")});
      HasChannels* hc = capability<HasChannels>(*teams);
      if (!channels.empty() && hc) {
        progress(i18n::t("st_channels", {{"n", static_cast<int>(channels.size())}}));
        try {
          msgs = hc->fetch_channels(channels, since, [&](int n, int t, const std::string& label) {
            progress(i18n::t("st_channels_n", {{"n", n}, {"t", t}, {"label", label}}));
          });
        } catch (const std::exception& e) {
          msgs = {message::note(SRC_TEAMS_CHANNEL, "", "[каналы Teams]", since,
                                "[недоступно: " + scrub(error_text(e)) + "]")};
        }
      }
      list = keep(key, std::move(msgs));
    }
    parts.push_back(std::move(list));
  }
  // One copy of the wanted messages, in connector order.
  size_t n = 0;
  for (const auto& p : parts) n += p->size();
  std::vector<Message> out;
  out.reserve(n);
  for (const auto& p : parts)
    for (const auto& m : *p)
      if (!chat_ids || chat_ids->count(m.chat_id)) out.push_back(m);
  return out;
}

std::vector<Message> Toolbox::_load_for_digest(double days, const Names& sources, const Ids& chat_ids,
                                               std::optional<int> tier) {
  int t = tier.value_or(1);
  if ((t != 1 && t != 2) || chat_ids) return _load(days, sources, chat_ids, tier);
  try {
    if (msg_index::count() == 0 || days > msg_index::coverage_days(sources)) return _load(days, sources, chat_ids, tier);
    if (!msg_index::fresh(IDX_DIGEST_FRESH_H)) {
      progress(i18n::t("st_index_sync"));
      std::optional<std::string> dn;
      if (opt_.display_name) dn = opt_.display_name();
      auto stats = msg_index::sync(this->sources(), cfg(), dn, [this](const std::string& l) { progress(l); },
                                   [this] { return stopped(); });
      if (stopped()) throw Cancelled();
      if (!stats.errors.empty()) {
        progress(i18n::t("st_index_fallback"));
        return _load(days, sources, chat_ids, tier);
      }
    }
    progress(i18n::t("st_from_index"));
    return msg_index::load(days, sources, msg_index::Tiers{t}, cfg());
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    progress(i18n::t("st_index_fallback"));
    return _load(days, sources, chat_ids, tier);
  }
}

}  // namespace kelvory
