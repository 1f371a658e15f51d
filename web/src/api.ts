// Calls to the local server. The token comes from the page itself (the server writes it into
// index.html) and travels in the X-Token header; addresses the browser loads by itself (images)
// carry it as the query parameter t.

export function readToken(doc: Document = document, loc: Location = location): string {
  const meta = doc.querySelector('meta[name="kelvory-token"]')?.getAttribute('content') ?? '';
  if (meta && meta !== '__' + 'TOKEN__') return meta;
  return new URLSearchParams(loc.search).get('t') ?? '';
}

let token = '';
export function setToken(tok: string): void {
  token = tok;
}
export function getToken(): string {
  return token;
}

export class ApiError extends Error {
  constructor(
    public readonly status: number,
    public readonly detail: unknown,
  ) {
    super(typeof detail === 'string' ? detail : `HTTP ${status}`);
  }
  // The detail as text for the user.
  get text(): string {
    if (typeof this.detail === 'string') return this.detail;
    if (this.detail && typeof this.detail === 'object') {
      const d = this.detail as Record<string, unknown>;
      if (typeof d.reason === 'string') return d.reason;
    }
    return this.status ? `HTTP ${this.status}` : 'network';
  }
}

function headers(json: boolean): Record<string, string> {
  const h: Record<string, string> = { 'X-Token': token };
  if (json) h['Content-Type'] = 'application/json';
  return h;
}

export async function errorOf(res: Response): Promise<ApiError> {
  let detail: unknown = `HTTP ${res.status}`;
  try {
    const body = await res.json();
    if (body && typeof body === 'object' && 'detail' in body) detail = body.detail;
  } catch {
    /* not JSON */
  }
  return new ApiError(res.status, detail);
}

async function call<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers: headers(body !== undefined),
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
  } catch (e) {
    if ((e as Error)?.name === 'AbortError') throw e;
    throw new ApiError(0, 'network');
  }
  if (!res.ok) throw await errorOf(res);
  const type = res.headers.get('content-type') ?? '';
  if (type.includes('application/json')) return (await res.json()) as T;
  return (await res.text()) as unknown as T;
}

export const get = <T>(path: string, signal?: AbortSignal) => call<T>('GET', path, undefined, signal);
export const post = <T>(path: string, body: unknown = {}) => call<T>('POST', path, body);

export function withToken(url: string): string {
  return url + (url.includes('?') ? '&' : '?') + 't=' + encodeURIComponent(token);
}

export function q(params: Record<string, string | number | undefined | null>): string {
  const u = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) u.set(k, String(v));
  return u.toString();
}

// Starts a chat turn; the caller reads the event stream from the response body.
export async function startChat(body: Record<string, unknown>): Promise<Response> {
  let res: Response;
  try {
    res = await fetch('/api/chat', { method: 'POST', headers: headers(true), body: JSON.stringify(body) });
  } catch {
    throw new ApiError(0, 'network');
  }
  if (!res.ok) throw await errorOf(res);
  return res;
}

// ---- shapes of the server's answers ----

export interface ConnStatus {
  name: string;
  enabled?: boolean;
  ok?: boolean | null;
  detail?: string;
  stale?: boolean;
  available?: boolean; // false: this platform has no such store (the row is not offered)
}

export interface BusyInfo {
  conversation_id: string | null;
  title: string;
  via: string;
  since: number;
  label?: string;
}

export interface ConvBrief {
  id: string;
  title: string;
  created: number;
  n?: number;
  snippet?: string;
  show?: boolean;
  dig?: boolean;
}

export interface StateReply {
  connectors?: ConnStatus[];
  model?: string;
  via?: string;
  spent_cents?: number;
  priced?: boolean;
  model_server?: ModelServerState;
  conversations?: ConvBrief[];
  current?: string | null;
  busy?: boolean;
  busy_info?: BusyInfo | null;
  user_context?: string;
  language?: string;
  dev?: boolean;
  morning_at?: string;
  metrics?: { on?: boolean };
  chats_selected?: number;
  confirm_pending?: { id: string; question: string } | null;
  pending_open?: { conversation_id?: string; play?: boolean } | null;
  digest_audio_auto?: boolean;
  money_weekly?: boolean;
  show_times?: string[];
  show_on_calendar?: boolean;
  start_at_login?: boolean; // the autostart entry of the desktop session exists
  watch?: { on?: boolean; every_min?: number; last_run?: string | null; pending?: WatchCard[] };
  capabilities?: ConnStatus[];
  integrations?: IntegrationItem[];
  story?: StorySnapshot | null;
  story_format?: 'podcast' | 'story';
  story_speed?: number;
  plaud?: PlaudState;
}

// One business connection of the listing: secret fields appear in `values` only as true/false.
export interface IntegrationItem {
  name: string;
  type: string;
  fields: { name: string; secret: boolean; required: boolean }[];
  values: Record<string, string | boolean>;
  configured: boolean;
  status: { ok: boolean | null; detail: string } | null;
}

export interface SetupReply {
  eula: boolean;
  token: boolean;
  signed_in?: boolean;
  account?: string | null;
  version?: string;
  server?: string;
  update?: { version: string; url: string } | null;
  required?: string | null; // the oldest version the server still serves
}

export interface Message {
  role: 'user' | 'assistant';
  text: string;
  ts: number;
  viz?: unknown[];
  cites?: Record<string, string>;
  digest?: unknown;
  incomplete?: string; // why the answer is cut short: the model's reason, or "stream"
  audio?: AudioRecord; // the narrated episode of a digest
}

export interface Conversation {
  id: string;
  title: string;
  created: number;
  messages: Message[];
}

export interface PanelLine {
  source: string;
  chat_id: string;
  msg_id: string;
  chat: string;
  ts: number;
  sender: string;
  is_me: boolean;
  text: string;
  kind: string;
  link: string | null;
  reply_to: string | null;
  cited: boolean;
}

export interface ChatRow {
  id: string;
  name: string;
  kind: string;
  last: string;
  enabled: boolean;
  tier: number;
}

// ---- connecting sources ----

export interface DeviceFlow {
  user_code: string;
  verification_uri: string;
}
export interface LoginStatus {
  state: 'idle' | 'pending' | 'done' | 'error';
  name?: string | null;
  detail?: string;
}
export interface TelegramStep {
  ok: boolean;
  step?: string;
  need_password?: boolean;
  hint?: string;
}
export interface WhisperStatus {
  binaries: boolean;
  model: boolean;
  model_path: string | null;
  active: boolean;
  done: number;
  total: number;
  error: string | null;
  partial?: number;
}
export interface WhatsNew {
  version: string;
  releases: { version: string; date: string; items: string[] }[];
  seen: string;
  unseen: boolean;
}

export const msLogin = () => post<DeviceFlow>('/api/connectors/teams', { login: true });
export const msStatus = () => post<LoginStatus>('/api/connectors/teams', { status: true });
export const msLogout = () => post<{ ok: boolean }>('/api/logout');
export const tgSendCode = (phone: string) => post<TelegramStep>('/api/connectors/telegram', { phone });
export const tgCode = (code: string) => post<TelegramStep>('/api/connectors/telegram', { code });
export const tgPassword = (password: string) => post<TelegramStep>('/api/connectors/telegram', { password });
export const tgLogout = () => post<{ ok: boolean }>('/api/connectors/telegram', { logout: true });
export const waFolder = (container: string) => post<{ ok: boolean; container: string }>('/api/connectors/whatsapp', { container });
export const waReport = () => get<{ report: string }>('/api/diagnostics/whatsapp');
export const whisperStatus = () => get<WhisperStatus>('/api/whisper');
export const whisperDownload = () => post<{ ok: boolean }>('/api/whisper/download');
export const whatsNew = () => get<WhatsNew>('/api/whatsnew');

// ---- task panel ----

export interface TaskNote {
  when: string;
  text: string;
}

export interface TaskRow {
  id: string;
  text: string;
  due: string | null;
  overdue: boolean;
  age_days: number;
  badge: 'new' | 'updated' | null;
  source: { chat: string | null; who: string | null; when: string | null; ref?: string | null };
  notes: TaskNote[];
  links: number;
}

export interface ClosedTask {
  id: string;
  text: string;
  closed_at: string | null;
  reason: string | null;
}

export interface TasksReply {
  tasks: TaskRow[];
  closed_recent: ClosedTask[];
}

export const getTasks = (mark = false) => get<TasksReply>('/api/tasks' + (mark ? '?mark=1' : ''));
export const closeTask = (id: string) => post<{ ok: boolean }>(`/api/tasks/${encodeURIComponent(id)}/close`);
export const reopenTask = (id: string) => post<{ ok: boolean }>(`/api/tasks/${encodeURIComponent(id)}/reopen`);
export const commentTask = (id: string, text: string) =>
  post<{ ok: boolean; notes: TaskNote[] }>(`/api/tasks/${encodeURIComponent(id)}/comment`, { text });

// ---- projects ----

export interface ProjectChat {
  source: string;
  chat_id: string;
  name: string;
}
export interface Project {
  id: string;
  name: string;
  goal: string;
  stage: string;
  tier: string;
  chats: ProjectChat[];
  people: string[];
  messages?: number; // suggestions only
}
export interface ProjectsReply {
  profile: 'builder' | 'employee';
  items: Project[];
  tiers: string[];
  stages: string[];
}

export const getProjects = () => get<ProjectsReply>('/api/projects');
export const suggestProjects = () => get<{ items: Project[] }>('/api/projects/suggest');
export const saveProjects = (body: { profile?: string; items?: Project[] }) =>
  post<{ ok: boolean; profile: 'builder' | 'employee'; items: Project[] }>('/api/projects', body);
// ---- calendar: local events and the read-only calendar rows in one agenda
export interface AgendaItem {
  id: number | string;
  date: string;
  time: string;
  title: string;
  who: string;
  chat: string;
  ref: string;
  quote: string;
  personal: boolean;
  status: 'open' | 'done' | 'dismissed';
  source: 'local' | 'exchange' | 'mac';
  editable: boolean;
  kind: 'local' | 'calendar';
  note?: string;
  origin?: string;
  all_day?: boolean;
  ongoing?: boolean;
  online_url?: string;
  end?: string;
}
export interface AgendaReply {
  items: AgendaItem[];
  count: number;
  sources: { exchange: boolean; mac: boolean };
}
export interface NewEvent {
  title: string;
  date: string;
  time?: string;
  personal?: boolean;
  note?: string;
}
export interface SystemCalendar {
  id: string;
  title: string;
  source: string;
  on: boolean;
}
export const getAgenda = (days: number, all: boolean) => get<AgendaReply>(`/api/events?days=${days}&all=${all ? 1 : 0}`);
export const addEvent = (e: NewEvent) => post<{ ok: boolean; id: number }>('/api/events', e);
export const setEventStatus = (id: number, status: 'open' | 'done' | 'dismissed') =>
  post<{ ok: boolean }>(`/api/events/${id}/status`, { status });
export const updateEvent = (id: number, fields: Partial<NewEvent>) => post<{ ok: boolean }>(`/api/events/${id}/update`, fields);
export const deleteEvent = (id: number) => post<{ ok: boolean }>(`/api/events/${id}/delete`);
export const getSystemCalendars = () =>
  get<{ status: string; include_all: boolean; items: SystemCalendar[] }>('/api/maccal/calendars');
export const setSystemCalendars = (include: string[]) =>
  post<{ ok: boolean; include_all: boolean }>('/api/maccal/calendars', { include });
// ---- memory: facts and people cards

export type FactKind = 'agreement' | 'price' | 'deadline' | 'decision' | 'promise_mine' | 'promise_theirs' | 'contact';

export interface Fact {
  id: number;
  kind: FactKind;
  text: string;
  who: string;
  org: string;
  amount: string;
  due: string;
  ref: string;
  quote: string;
  chat: string;
  ts: number;
  created: number;
  scope: 'team' | 'personal';
  status: 'open' | 'retracted';
  who_key: string;
  money_dir: '' | 'in' | 'out';
  project: string;
  match: '' | 'text' | 'sense';
  score?: number;
}

export interface FactsReply {
  items: Fact[];
  count: number;
  parsed_until: number;
}

export interface Entity {
  name: string;
  label: string;
  key: string;
  facts: number;
  last_ts: number;
}

export interface EntitiesReply {
  items: Entity[];
  first_pass_done: boolean;
  onb_done: boolean;
  facts: number;
}

export interface PeopleCard {
  name: string;
  kind: 'person' | 'org' | 'project';
  aliases: string[];
  context: { text: string; date: string; source: string }[];
  last_contact: { chat: string; ts: number; text: string } | null;
  contacts: Fact[];
  promises_theirs: Fact[];
  promises_mine: Fact[];
  money: Fact[];
  deadlines: Fact[];
  agreements: Fact[];
  facts_total: number;
}

function query(params: Record<string, string | number | undefined>): string {
  const kept: Record<string, string | number> = {};
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== '') kept[k] = v;
  const s = q(kept);
  return s ? '?' + s : '';
}

export const getFacts = (p: { q?: string; scope?: string; who_key?: string; limit?: number } = {}) =>
  get<FactsReply>('/api/facts' + query(p));
export const retractFact = (id: number) => post<{ ok: boolean }>('/api/facts/retract', { id });
export const getEntities = (limit = 60) => get<EntitiesReply>('/api/cards' + query({ limit }));
export const getCard = (name: string, key = '') => get<PeopleCard>('/api/cards' + query({ name, key }));

// ---- money review

export interface SilentClient {
  name: string;
  last: { chat: string; ts: number; text: string };
  fact: Fact;
}
export interface MoneyReport {
  overdue_theirs: Fact[];
  overdue_mine: Fact[];
  upcoming: Fact[];
  money: Fact[];
  money_in: Fact[];
  money_out: Fact[];
  money_unknown: Fact[];
  renewals: Fact[];
  silent: SilentClient[];
  days: number;
}
export const getMoney = (days: number) => get<MoneyReport>(`/api/money?days=${days}`);
// ---- search by meaning (local embedding model) ----

export interface EmbedStatus {
  ready: boolean;
  available: boolean;
  runtime: boolean;
  active: boolean;
  file: string | null;
  done: number;
  total: number;
  error: string | null;
  vectors: number;
  pending: number;
}
export const embedStatus = () => get<EmbedStatus>('/api/embed');
export const embedDownload = () => post<{ ok: boolean }>('/api/embed/download');
// ---- business connections ----

export const integrationSave = (name: string, values: Record<string, string>) =>
  post<{ ok: boolean; detail?: string }>(`/api/integrations/${encodeURIComponent(name)}`, values);
export const integrationForget = (name: string) =>
  post<{ ok: boolean }>(`/api/integrations/${encodeURIComponent(name)}`, { forget: true });

// ---- the watch: "While you were away" cards

export type WatchKind = 'needs_reply' | 'new_task' | 'close_task' | 'heads_up';
export interface WatchTarget {
  source?: string;
  chat_id?: string;
  msg_id?: string;
  chat?: string;
  ts?: number;
}
export interface WatchCard {
  id: string;
  kind: WatchKind | string;
  text?: string;
  quote?: string;
  reason?: string;
  draft?: string | null;
  due?: string;
  task_id?: string;
  source?: { chat?: string; who?: string; when?: string };
  target?: WatchTarget;
  project?: string;
  found_at?: string;
  score?: number;
  priority?: 'high' | 'mid' | 'low' | string;
  snoozed?: boolean;
}
export interface WatchRule {
  id: string;
  scope: 'this' | 'chat' | 'who' | 'kind' | string;
  kind: string;
  chat: string;
  who: string;
  text: string;
  at: string;
}
export const watchResolve = (id: string, action: string, reason?: string) =>
  post<{ ok: boolean; added?: unknown[]; closed?: boolean }>('/api/watch/resolve', reason === undefined ? { id, action } : { id, action, reason });
export const watchSnooze = (id: string) => post<{ ok: boolean; pending: WatchCard[] }>('/api/watch/snooze', { id });
export const watchMute = (id: string, scope: string) =>
  post<{ ok: boolean; rule: WatchRule; pending: WatchCard[] }>('/api/watch/mute', { id, scope });
export const watchRules = () => get<{ rules: WatchRule[] }>('/api/watch/rules');
export const watchUnmute = (id: string) => post<{ ok: boolean; rules: WatchRule[] }>('/api/watch/unmute', { id });
export const watchSend = (id: string, text: string) => post<{ ok: boolean; chat: string }>('/api/watch/send', { id, text });
// ---- narration ----

export interface StoryPart {
  n: number;
  ref: string;
  seconds: number;
}

export interface StorySnapshot {
  id: string;
  conversation_id: string;
  ts: number;
  lang: string;
  stage: 'script' | 'tts' | 'done' | 'stopped' | 'error';
  error: string;
  parts: StoryPart[];
  total: number;
  ref: string | null;
  seconds: number;
  cents: number;
  elapsed: number;
}

export interface AudioRecord {
  ref: string;
  seconds: number;
  cents: number;
  story_id: string;
  cast: string[];
  ready_at: number;
}

export const startStory = (conversationId: string, ts: number, force = false) =>
  post<StorySnapshot>('/api/story', { conversation_id: conversationId, ts, force });
export const stopStory = () => post<{ ok: boolean }>('/api/story/stop');
// The address an audio element loads (the token travels as the query parameter t).
export const storyAudioUrl = (ref: string) => withToken('/api/story/audio?' + q({ ref }));
// ---- the team ----

export interface TeamStats {
  calls: number;
  cents: number;
  week_calls: number;
  week_cents: number;
  prev_calls: number;
  tools_week: Record<string, number>;
  last: number | null;
  last_note: string;
}

export interface TeamMember {
  key: string;
  icon: string;
  face: string;
  always: boolean;
  mode?: string;
  name: string;
  one_liner: string;
  kpi: string;
  hired: boolean;
  missing: string[];
  idle_days: number | null;
  stats: TeamStats;
  profile: string;
  hired_days: number | null;
  quick: { key: string; label: string; prompt: string }[];
}

export interface SoonRole {
  key: string;
  icon: string;
  name: string;
  one_liner: string;
  blocked: string;
  waitlisted: boolean;
}

export interface Proposal {
  role: string;
  tasks: number;
  questions: number;
  total: number;
  examples: string[];
  name: string;
  fits: string;
  one_liner: string;
  icon: string;
}

export interface TeamReply {
  employees: TeamMember[];
  soon: SoonRole[];
  proposal: Proposal | null;
}

export interface HireOffer {
  kind: 'hire' | 'waitlist';
  role: string;
  face?: string;
  name: string;
}

export const getTeam = () => get<TeamReply>('/api/team');
export const teamHire = (key: string, hired: boolean) =>
  post<{ ok: boolean; hired: boolean }>(`/api/team/${encodeURIComponent(key)}`, { hired });
export const teamDecline = (key: string) => post<{ ok: boolean }>(`/api/team/${encodeURIComponent(key)}`, { decline: true });
export const teamWaitlist = (key: string) => post<{ ok: boolean }>(`/api/team/${encodeURIComponent(key)}`, { waitlist: true });
// The phone companion (Settings › Phone).
export interface PhoneStatus {
  paired: boolean;
  connected: boolean;
  phones: number;
  last_seen: number;
  last_error: string;
  last_error_at: number;
}
export interface PhonePairing {
  pair_string: string;
  qr: string;
}
export const phonePair = () => post<PhonePairing>('/api/phone/pair');
export const phoneStatus = () => get<PhoneStatus>('/api/phone/status');
export const phoneUnpair = () => post<{ ok: boolean }>('/api/phone/unpair');

// ---- broadcasts ----

export interface ShowTopic {
  chat: string;
  gist: string;
}

// One episode of the broadcast screen: a digest message and the conversation it lives in.
export interface ShowTile {
  id: string;
  ts: number;
  title: string;
  label: string;
  kind: 'morning' | 'slot' | 'calendar' | 'manual';
  audio_ref: string | null;
  seconds: number | null;
  cast: string[];
  first: string;
  topics: ShowTopic[];
}

export interface ShowsReply {
  items: ShowTile[];
  times: string[];
  on_calendar: boolean;
  morning_at: string;
}

export const getShows = () => get<ShowsReply>('/api/shows');
export const digShow = (show_id: string, topic: string) => post<{ id: string; title: string }>('/api/conversations/dig', { show_id, topic });
// The voice recorder's recordings: the connection (Connections screen) and the local mirror.
export interface PlaudState {
  connected: boolean;
  files?: number;
  last_sync?: string; // local "HH:MM", "" when never
  syncing?: boolean;
}
export interface PlaudLogin {
  state: 'idle' | 'pending' | 'done' | 'error';
  detail: string;
}
export interface Recording {
  id: string;
  name: string;
  start_at: string;
  duration_min: number;
  note: string;
  transcript_chars: number;
}
export interface RecordingHit {
  id: string;
  name: string;
  start_at: string;
  fragment: string;
}
export interface RecordingFull {
  id: string;
  name: string;
  start_at: string;
  duration_min: number;
  note: string;
  transcript: string;
}
export const plaudLogin = () => post<{ ok: boolean; already?: boolean }>('/api/connectors/plaud', { login: true });
export const plaudStatus = () => post<PlaudLogin>('/api/connectors/plaud', { status: true });
export const plaudLogout = () => post<{ ok: boolean }>('/api/connectors/plaud', { logout: true });
export const plaudSync = () => post<{ ok: boolean; already?: boolean }>('/api/connectors/plaud', { sync: true });
export const plaudDiagnostics = () => get<{ report: string }>('/api/diagnostics/plaud');
export const getRecordings = (days: number, query = '') =>
  get<{ items: Recording[]; total: number }>('/api/recordings?' + q({ days, q: query || undefined }));
export const searchRecordings = (query: string) => get<{ hits: RecordingHit[] }>('/api/recordings/search?' + q({ q: query }));
export const getRecording = (id: string) => get<RecordingFull>(`/api/recordings/${encodeURIComponent(id)}`);
// ---- WhatsApp from an iPhone backup
export type WaBackupState = {
  phase: 'idle' | 'backup' | 'extract' | 'password' | 'done' | 'error';
  code: string;
  detail: string;
  percent: number;
  folder: string;
  running: boolean;
  finished: number;
  tool: boolean;
  backup?: { device: string; name: string; at: number; encrypted: boolean };
  schedule?: { every_h: number; offered: boolean };
};
export const waBackupState = () => get<WaBackupState>('/api/wa_backup');
export const waBackupDevices = () => get<{ devices: { udid: string; network: boolean }[]; code?: string }>('/api/wa_backup/devices');
export const waBackupStart = (udid: string, network: boolean) => post<{ ok: boolean }>('/api/wa_backup/backup', { udid, network });
export const waBackupFolder = (path: string, password: string) => post<{ ok: boolean }>('/api/wa_backup/folder', { path, password });
export const waBackupPassword = (password: string) => post<{ ok: boolean }>('/api/wa_backup/password', { password });
export const waBackupCancel = () => post<{ ok: boolean }>('/api/wa_backup/cancel');
export const waBackupSchedule = (every_h: number) => post<{ ok: boolean }>('/api/wa_backup/schedule', { every_h });
// The user's own model server (Settings › Model).
export interface ModelServerState {
  url: string;
  api: 'auto' | 'responses' | 'chat';
  has_key: boolean;
  model: string;
  summary_model: string;
  employee_model: string;
  warning: 'http_public' | 'invalid' | null;
  fixed: boolean;
}
export interface ModelCheck {
  ok: boolean;
  tools: boolean;
  detail: string;
  ms: number;
}
export const listModels = (refresh = false) => get<{ models: string[]; cached: boolean }>(`/api/models${refresh ? '?refresh=1' : ''}`);
export const checkModel = (model?: string) => post<ModelCheck>('/api/models/check', model ? { model } : {});
// The self-update (banner): the offered version, whether this copy can install it, and the
// update's stage.
export interface UpdateInfo {
  version: string;
  latest: string | null;
  url: string | null;
  outdated?: boolean;
  can_install: boolean;
  why: string;
  stage: 'idle' | 'download' | 'verify' | 'restart' | 'error';
  percent: number;
  detail: string;
  error: string;
}
export const updateInfo = () => get<UpdateInfo>('/api/update');
export const startUpdate = () => post<UpdateInfo>('/api/update');
