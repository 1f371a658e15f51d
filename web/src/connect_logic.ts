// Pure pieces of the connection screens (no page state): error texts, versions, sizes.
import { fmtNumber, t } from './i18n';
import type { Key } from './dict';
import type { WaBackupState } from './api';

// A Telegram sign-in failure ("TelegramError: PHONE_CODE_INVALID", "… retry after 35") as the
// user reads it, in the interface language. Only the client's error is looked at.
export function telegramError(detail: string): string {
  const flood = /(?:retry after|FLOOD_WAIT_)\s*(\d+)/i.exec(detail);
  if (flood) return t('tg_err_flood', { s: flood[1] });
  if (/PHONE_CODE_(INVALID|EMPTY)/.test(detail)) return t('tg_err_code');
  if (/PHONE_CODE_EXPIRED/.test(detail)) return t('tg_err_expired');
  if (/PASSWORD_HASH_INVALID/.test(detail)) return t('tg_err_password');
  if (/PHONE_NUMBER_(INVALID|BANNED)|phone number is empty/.test(detail)) return t('tg_err_phone');
  return t('tg_err_other', { detail: detail.replace(/^\w+: /, '') });
}

// The refusal code of the WhatsApp folder setting as a reason.
export function waFolderError(code: string): string {
  const m: Record<string, Key> = {
    wa_folder_not_absolute: 'wa_why_absolute',
    wa_folder_missing: 'wa_why_missing',
    wa_folder_not_owned: 'wa_why_owner',
    wa_folder_no_db: 'wa_why_db',
    wa_folder_env: 'wa_why_env',
    wa_folder_invalid: 'wa_why_invalid',
  };
  return t('wa_folder_err', { why: m[code] ? t(m[code]) : code });
}

// "1.2.10" < "1.10": numeric comparison by part; a malformed version counts as 0.
export function versionLess(a: string, b: string): boolean {
  const parse = (v: string) => {
    const parts = v.split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : NaN));
    return parts.some((n) => Number.isNaN(n)) ? [0] : parts;
  };
  const x = parse(a);
  const y = parse(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d < 0;
  }
  return false;
}

export function fmtBytes(n: number): string {
  if (n >= 1024 * 1024) return `${fmtNumber(n / (1024 * 1024), { maximumFractionDigits: 1 })} MB`;
  if (n >= 1024) return `${fmtNumber(Math.round(n / 1024))} KB`;
  return `${fmtNumber(n)} B`;
}

// The update notice above the chat; `required` when this version is below the server's minimum.
export function updateNeeded(setup: { version?: string; required?: string | null } | null): boolean {
  return !!(setup?.version && setup.required && versionLess(setup.version, setup.required));
}

// The line that tells the user where the job stands, and whether it is an error.
export function waIphoneLine(s: WaBackupState): { text: string; error: boolean } | null {
  if (s.phase === 'backup') return { text: t('wa_iphone_backing', { pct: s.percent }), error: false };
  if (s.phase === 'extract') return { text: t('wa_iphone_extracting', { pct: s.percent }), error: false };
  if (s.phase === 'done') return { text: t('wa_iphone_done'), error: false };
  if (s.phase === 'password') return s.code === 'wrong_password' ? { text: t('wa_iphone_wrong_password'), error: true } : null;
  if (s.phase !== 'error') return null;
  const known: Record<string, Key> = {
    no_device: 'wa_iphone_no_device',
    trust: 'wa_iphone_trust',
    password: 'wa_iphone_enc_password',
    missing_tool: 'wa_iphone_missing_tool',
    damaged: 'wa_iphone_damaged',
    unsafe_path: 'wa_iphone_damaged',
    no_whatsapp: 'wa_iphone_no_whatsapp',
    not_a_backup: 'wa_iphone_not_backup',
  };
  const key = known[s.code];
  return { text: key ? t(key) : t('wa_iphone_failed', { detail: s.detail || s.code }), error: true };
}
