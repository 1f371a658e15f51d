import { describe, expect, it } from 'vitest';
import { telegramError, updateNeeded, versionLess, waFolderError, waIphoneLine } from './connect_logic';
import type { WaBackupState } from './api';
import { setLang, t } from './i18n';

describe('connecting sources', () => {
  it('says Telegram sign-in failures in the interface language, with the flood wait seconds', () => {
    setLang('en');
    const cases: [string, string][] = [
      ['TelegramError: PHONE_CODE_INVALID', t('tg_err_code')],
      ['TelegramError: PHONE_CODE_EXPIRED', t('tg_err_expired')],
      ['TelegramError: PASSWORD_HASH_INVALID', t('tg_err_password')],
      ['TelegramError: PHONE_NUMBER_INVALID', t('tg_err_phone')],
      ['TelegramError: Too Many Requests: retry after 35', t('tg_err_flood', { s: '35' })],
      ['TelegramError: FLOOD_WAIT_120', t('tg_err_flood', { s: '120' })],
      ['Timeout: telegram: login_sign_in did not finish in 60 s', t('tg_err_other', { detail: 'telegram: login_sign_in did not finish in 60 s' })],
    ];
    for (const [detail, want] of cases) expect(telegramError(detail)).toBe(want);
    expect(telegramError('TelegramError: Too Many Requests: retry after 35')).toContain('35');
    setLang('ru');
    expect(telegramError('TelegramError: PHONE_CODE_INVALID')).toBe('Неверный код. Проверьте код из Telegram и введите его снова.');
  });

  it('names the reason a WhatsApp folder was refused', () => {
    setLang('en');
    expect(waFolderError('wa_folder_no_db')).toBe(t('wa_folder_err', { why: t('wa_why_db') }));
    expect(waFolderError('something else')).toBe(t('wa_folder_err', { why: 'something else' }));
  });

  it('tells where the iPhone backup job stands, and each stop state in its own words', () => {
    setLang('en');
    const st = (phase: WaBackupState['phase'], code = '', percent = 0, detail = ''): WaBackupState =>
      ({ phase, code, percent, detail, folder: '', running: false, finished: 0, tool: true });
    const cases: [WaBackupState, { text: string; error: boolean } | null][] = [
      [st('idle'), null],
      [st('backup', '', 45), { text: t('wa_iphone_backing', { pct: 45 }), error: false }],
      [st('extract', '', 10), { text: t('wa_iphone_extracting', { pct: 10 }), error: false }],
      [st('done'), { text: t('wa_iphone_done'), error: false }],
      [st('password', 'password_needed'), null],
      [st('password', 'wrong_password'), { text: t('wa_iphone_wrong_password'), error: true }],
      [st('error', 'no_device'), { text: t('wa_iphone_no_device'), error: true }],
      [st('error', 'trust'), { text: t('wa_iphone_trust'), error: true }],
      [st('error', 'password'), { text: t('wa_iphone_enc_password'), error: true }],
      [st('error', 'unsafe_path'), { text: t('wa_iphone_damaged'), error: true }],
      [st('error', 'failed', 0, 'ERROR: mobilebackup2 (-4)'), { text: t('wa_iphone_failed', { detail: 'ERROR: mobilebackup2 (-4)' }), error: true }],
    ];
    for (const [s, want] of cases) expect(waIphoneLine(s)).toEqual(want);
  });

  it('compares versions by number and blocks only below the minimum', () => {
    expect(versionLess('0.4.98', '0.4.100')).toBe(true);
    expect(versionLess('0.4.100', '0.4.98')).toBe(false);
    expect(versionLess('1.2', '1.2.0')).toBe(false);
    expect(versionLess('0.4.x', '0.1')).toBe(true); // malformed counts as 0
    expect(updateNeeded({ version: '0.1.0', required: '0.2.0' })).toBe(true);
    expect(updateNeeded({ version: '0.2.0', required: '0.2.0' })).toBe(false);
    expect(updateNeeded({ version: '0.2.0', required: null })).toBe(false);
    expect(updateNeeded(null)).toBe(false);
  });
});
