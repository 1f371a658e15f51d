import { describe, expect, it } from 'vitest';
import { telegramError, updateNeeded, versionLess, waFolderError } from './connect_logic';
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
