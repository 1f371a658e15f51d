// WhatsApp from an iPhone: make a backup of the phone now, or take an existing backup folder;
// the password of an encrypted backup is asked here and lives only in its input until sent.
import { useEffect, useState } from 'preact/hooks';
import {
  ApiError,
  waBackupCancel,
  waBackupDevices,
  waBackupFolder,
  waBackupPassword,
  waBackupSchedule,
  waBackupStart,
  waBackupState,
  type WaBackupState,
} from './api';
import { Dialog } from './connect';
import { waIphoneLine } from './connect_logic';
import { fmtDateTime, t } from './i18n';
import { refreshState } from './store';

const POLL_MS = 700;
const EVERY_H = [0, 6, 12, 24, 48];

export function WhatsAppIphone({ onClose }: { onClose: () => void }) {
  const [st, setSt] = useState<WaBackupState | null>(null);
  const [devices, setDevices] = useState<{ udid: string; network: boolean }[]>([]);
  const [device, setDevice] = useState('');
  const [folder, setFolder] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    let last = '';
    const tick = async () => {
      try {
        const s = await waBackupState();
        if (!alive) return;
        setSt(s);
        if (s.phase === 'done' && last !== 'done') void refreshState();
        last = s.phase;
      } catch {
        /* the next tick tries again */
      }
    };
    void tick();
    const id = setInterval(() => void tick(), POLL_MS);
    waBackupDevices()
      .then((r) => alive && setDevices(r.devices))
      .catch(() => undefined);
    return () => {
      alive = false;
      clearInterval(id);
    };
  }, []);

  const act = async (fn: () => Promise<unknown>) => {
    setError(null);
    try {
      await fn();
      setSt(await waBackupState());
    } catch (e) {
      const text = (e as ApiError).text;
      setError(text === 'wa_backup_busy' ? t('wa_iphone_busy') : text === 'wa_backup_not_backup' ? t('wa_iphone_not_backup') : text);
    }
  };
  const running = !!st?.running;
  const line = st ? waIphoneLine(st) : null;
  const picked = devices.find((d) => d.udid === device);

  return (
    <Dialog title={t('wa_iphone')} onClose={onClose} name="wa-iphone" wide>
      <p class="small">{t('wa_iphone_hint')}</p>
      {st?.backup && (
        <p class="small" data-wa-current>
          {t('wa_iphone_current', { at: fmtDateTime(st.backup.at) })}
        </p>
      )}
      {running && (
        <div class="wa-progress" data-wa-progress={st?.phase}>
          <progress max={100} value={st?.percent ?? 0} />
        </div>
      )}
      {line && (
        <p class={'notice small' + (line.error ? ' notice-error' : '')} role={line.error ? 'alert' : 'status'} data-wa-line={st?.phase}>
          {line.text}
        </p>
      )}
      {st?.schedule?.offered && !running && st.phase !== 'password' && (
        <label class="field" data-wa-schedule>
          <span class="field-label">{t('wa_iphone_every')}</span>
          <select
            class="input"
            name="wa-every"
            value={String(st.schedule.every_h)}
            onChange={(e) => void act(() => waBackupSchedule(Number((e.target as HTMLSelectElement).value)))}
          >
            {EVERY_H.map((h) => (
              <option value={String(h)} key={h}>
                {h ? t('wa_iphone_every_h', { h }) : t('wa_iphone_every_off')}
              </option>
            ))}
          </select>
        </label>
      )}
      {error && (
        <p class="notice notice-error small" role="alert" data-wa-error>
          {error}
        </p>
      )}
      {st?.phase === 'password' && !running ? (
        <form
          data-wa-password-form
          onSubmit={(e) => {
            e.preventDefault();
            const p = password;
            setPassword('');
            void act(() => waBackupPassword(p));
          }}
        >
          <label class="field">
            <span class="field-label">{t('wa_iphone_password')}</span>
            <input class="input" type="password" name="wa-password" autocomplete="off" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
          </label>
          <p class="small">{t('wa_iphone_password_hint')}</p>
          <div class="dialog-actions">
            <button type="button" class="btn btn-quiet" onClick={() => void act(waBackupCancel)}>
              {t('cancel')}
            </button>
            <button type="submit" class="btn btn-primary" disabled={!password}>
              {t('wa_iphone_continue')}
            </button>
          </div>
        </form>
      ) : running ? (
        <div class="dialog-actions">
          <button type="button" class="btn" data-wa-stop onClick={() => void act(waBackupCancel)}>
            {t('wa_iphone_stop')}
          </button>
        </div>
      ) : (
        <>
          <section class="wa-way" data-wa-way="now">
            <h3 class="section-title">{t('wa_iphone_now')}</h3>
            <p class="small">{t('wa_iphone_now_hint')}</p>
            <label class="field">
              <span class="field-label">{t('wa_iphone_device')}</span>
              <select class="input" name="wa-device" value={device} onChange={(e) => setDevice((e.target as HTMLSelectElement).value)}>
                <option value="">{t('wa_iphone_any')}</option>
                {devices.map((d) => (
                  <option value={d.udid} key={d.udid}>
                    {d.network ? t('wa_iphone_network', { id: d.udid }) : d.udid}
                  </option>
                ))}
              </select>
            </label>
            <button class="btn btn-primary" data-wa-start disabled={st?.tool === false} onClick={() => void act(() => waBackupStart(device, !!picked?.network))}>
              {t('wa_iphone_start')}
            </button>
            {st?.tool === false && <p class="small notice-error">{t('wa_iphone_missing_tool')}</p>}
          </section>
          <section class="wa-way" data-wa-way="folder">
            <h3 class="section-title">{t('wa_iphone_folder')}</h3>
            <form
              onSubmit={(e) => {
                e.preventDefault();
                const p = password;
                setPassword('');
                void act(() => waBackupFolder(folder.trim(), p));
              }}
            >
              <label class="field">
                <span class="field-label">{t('wa_iphone_folder_hint')}</span>
                <input class="input" name="wa-backup-folder" value={folder} placeholder="/home/…/Backup/00008030-…" onInput={(e) => setFolder((e.target as HTMLInputElement).value)} />
              </label>
              <label class="field">
                <span class="field-label">{t('wa_iphone_password')}</span>
                <input class="input" type="password" name="wa-folder-password" autocomplete="off" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
              </label>
              <div class="dialog-actions">
                <button type="button" class="btn btn-quiet" onClick={onClose}>
                  {t('close')}
                </button>
                <button type="submit" class="btn btn-primary" data-wa-use disabled={!folder.trim()}>
                  {t('wa_iphone_use')}
                </button>
              </div>
            </form>
          </section>
        </>
      )}
    </Dialog>
  );
}
