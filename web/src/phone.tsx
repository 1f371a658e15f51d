// Settings › Phone: pairing by QR code, the relay link's state, unpairing every phone at once.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, phonePair, phoneStatus, phoneUnpair, type PhonePairing, type PhoneStatus } from './api';
import { fmtDateTime, t } from './i18n';
import { toast } from './store';

const POLL_MS = 3000;

export function PhoneCard() {
  const [status, setStatus] = useState<PhoneStatus | null>(null);
  const [pairing, setPairing] = useState<PhonePairing | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const refresh = async () => {
    try {
      setStatus(await phoneStatus());
    } catch {
      /* the next poll tries again */
    }
  };
  useEffect(() => {
    void refresh();
    const id = setInterval(() => void refresh(), POLL_MS);
    return () => clearInterval(id);
  }, []);

  const pair = async () => {
    setBusy(true);
    setError('');
    try {
      setPairing(await phonePair());
      await refresh();
    } catch (e) {
      setError((e as ApiError).text);
    } finally {
      setBusy(false);
    }
  };
  const unpair = async () => {
    setBusy(true);
    try {
      await phoneUnpair();
      setPairing(null);
      setConfirming(false);
      await refresh();
    } catch (e) {
      toast((e as ApiError).text);
    } finally {
      setBusy(false);
    }
  };
  const copy = async () => {
    if (!pairing) return;
    try {
      await navigator.clipboard.writeText(pairing.pair_string);
      toast(t('phone_copied'));
    } catch {
      const el = document.getElementById('phone-pair-string') as HTMLInputElement | null;
      el?.select();
    }
  };

  const line = !status?.paired
    ? t('phone_not_paired')
    : status.connected
      ? t('phone_connected', { n: String(status.phones) })
      : t('phone_waiting');

  return (
    <div class="card form-card phone-card" data-testid="phone-card">
      <p class="field-hint">{t('phone_hint')}</p>
      <div class="phone-state" data-testid="phone-state" data-connected={status?.connected ? 'yes' : 'no'} data-paired={status?.paired ? 'yes' : 'no'}>
        <span class={'dot ' + (status?.connected ? 'ok' : status?.paired ? 'warn' : 'off')} aria-hidden="true" />
        <span>{line}</span>
      </div>
      {status?.paired && status.last_seen > 0 && <div class="muted small">{t('phone_last_seen', { at: fmtDateTime(status.last_seen) })}</div>}
      {status?.paired && status.last_error && (
        <div class="muted small" data-testid="phone-error">
          {t('phone_last_error', { text: status.last_error })}
        </div>
      )}
      {error && (
        <p class="error-text" role="alert" data-testid="phone-refused">
          {error}
        </p>
      )}
      {pairing && (
        <div class="phone-pairing">
          <img class="phone-qr" src={pairing.qr} alt="QR" data-testid="phone-qr" />
          <p class="field-hint">{t('phone_scan')}</p>
          <div class="field-row">
            <input id="phone-pair-string" class="input" readOnly value={pairing.pair_string} data-testid="phone-string" />
            <button class="btn" onClick={() => void copy()}>
              {t('phone_copy')}
            </button>
          </div>
        </div>
      )}
      <div class="field-row start">
        <button class="btn btn-primary" disabled={busy} onClick={() => void pair()} data-testid="phone-pair">
          {t('phone_pair')}
        </button>
        {status?.paired && !confirming && (
          <button class="btn" disabled={busy} onClick={() => setConfirming(true)} data-testid="phone-unpair">
            {t('phone_unpair')}
          </button>
        )}
      </div>
      {confirming && (
        <div class="confirm-row" role="alertdialog">
          <p>{t('phone_unpair_q')}</p>
          <div class="field-row start">
            <button class="btn btn-danger" disabled={busy} onClick={() => void unpair()} data-testid="phone-unpair-yes">
              {t('phone_unpair')}
            </button>
            <button class="btn" onClick={() => setConfirming(false)}>
              {t('cancel')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
