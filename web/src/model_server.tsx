// Settings › Model: the user's own model server (address, key, dialect, the models it reports)
// and the tool-use check.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, checkModel, listModels, type ModelCheck, type ModelServerState } from './api';
import { t } from './i18n';
import { refreshState, saveSetting, toast } from './store';

// True for plain http to an address that is neither loopback nor a private network: the page
// warns, and the server sends no key there.
export function httpWarning(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url.trim());
  } catch {
    return false;
  }
  if (u.protocol !== 'http:') return false;
  const h = u.hostname.replace(/^\[|\]$/g, '').toLowerCase();
  if (h === 'localhost' || h === '::1' || h.startsWith('127.')) return false;
  const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(h);
  if (m) {
    const [a, b] = [Number(m[1]), Number(m[2])];
    return !(a === 10 || (a === 172 && b >= 16 && b < 32) || (a === 192 && b === 168) || (a === 169 && b === 254));
  }
  if (h.includes(':')) return !/^(f[cd]|fe[89ab])/.test(h);
  return true;
}

// The check's result in words.
export function checkWords(r: ModelCheck): string {
  if (!r.ok) return t('msrv_failed', { detail: r.detail });
  if (!r.tools) return t('msrv_no_tools', { ms: r.ms });
  return r.detail === 'tool_call_wrong' ? t('msrv_ok_wrong', { ms: r.ms }) : t('msrv_ok_tools', { ms: r.ms });
}

export function ModelServerCard({ ms }: { ms: ModelServerState }) {
  const [url, setUrl] = useState(ms.url);
  const [key, setKey] = useState('');
  const [api, setApi] = useState(ms.api);
  const [models, setModels] = useState<string[]>([]);
  const [listError, setListError] = useState('');
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<ModelCheck | null>(null);
  useEffect(() => setUrl(ms.url), [ms.url]);
  useEffect(() => setApi(ms.api), [ms.api]);

  const load = async (refresh = false) => {
    setListError('');
    try {
      setModels((await listModels(refresh)).models);
    } catch (e) {
      setModels([]);
      setListError((e as ApiError).text);
    }
  };
  useEffect(() => {
    if (ms.url) void load();
  }, [ms.url, ms.has_key]);

  const saveServer = async () => {
    const body: Record<string, unknown> = { url: url.trim(), api };
    if (key) body.key = key;
    if (await saveSetting({ model_server: body })) {
      setKey('');
      setResult(null);
      toast(t('saved'));
      await refreshState();
    }
  };
  const pick = async (field: string, value: string) => {
    if (await saveSetting({ model_server: { [field]: value } })) await refreshState();
  };
  const check = async () => {
    setChecking(true);
    setResult(null);
    try {
      setResult(await checkModel());
    } catch (e) {
      setResult({ ok: false, tools: false, detail: (e as ApiError).text, ms: 0 });
    } finally {
      setChecking(false);
    }
  };
  const picker = (id: string, field: string, value: string, label: string, optional: boolean) => (
    <div class="field">
      <label class="field-label" for={id}>
        {label}
      </label>
      {models.length > 0 ? (
        <select id={id} class="input" value={value} onChange={(e) => void pick(field, (e.target as HTMLSelectElement).value)}>
          <option value="">{optional ? t('msrv_same') : t('msrv_pick')}</option>
          {value && !models.includes(value) && <option value={value}>{value}</option>}
          {models.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      ) : (
        <input
          id={id}
          class="input"
          value={value}
          placeholder={optional ? t('msrv_same') : 'qwen2.5-7b-instruct'}
          onBlur={(e) => {
            const v = (e.target as HTMLInputElement).value.trim();
            if (v !== value) void pick(field, v);
          }}
        />
      )}
    </div>
  );

  return (
    <div class="card form-card" id="model-server">
      <div class="field">
        <div class="field-label">{t('msrv_own')}</div>
        <p class="field-hint">{t('msrv_own_hint')}</p>
      </div>
      <div class="field">
        <label class="field-label" for="ms-url">
          {t('msrv_url')}
        </label>
        <input
          id="ms-url"
          class="input"
          inputMode="url"
          placeholder="http://127.0.0.1:8080/v1"
          value={url}
          disabled={ms.fixed}
          onInput={(e) => setUrl((e.target as HTMLInputElement).value)}
        />
        {httpWarning(url) && (
          <p class="field-hint ms-warning" role="alert">
            {t('msrv_http_warning')}
          </p>
        )}
      </div>
      <div class="field">
        <label class="field-label" for="ms-key">
          {t('msrv_key')}
        </label>
        <input
          id="ms-key"
          class="input"
          type="password"
          autoComplete="off"
          placeholder={ms.has_key ? t('msrv_key_saved') : ''}
          value={key}
          onInput={(e) => setKey((e.target as HTMLInputElement).value)}
        />
      </div>
      <div class="field">
        <label class="field-label" for="ms-api">
          {t('msrv_api')}
        </label>
        <div class="field-row start">
          <select id="ms-api" class="input" value={api} onChange={(e) => setApi((e.target as HTMLSelectElement).value as ModelServerState['api'])}>
            <option value="auto">{t('msrv_api_auto')}</option>
            <option value="responses">Responses</option>
            <option value="chat">Chat Completions</option>
          </select>
          <button id="ms-save" class="btn btn-primary" disabled={!url.trim() || ms.fixed} onClick={() => void saveServer()}>
            {t('save')}
          </button>
          {ms.url && !ms.fixed && (
            <button
              id="ms-off"
              class="btn"
              onClick={async () => {
                if (await saveSetting({ model_server: { url: '' } })) {
                  setUrl('');
                  setModels([]);
                  setResult(null);
                  await refreshState();
                }
              }}
            >
              {t('msrv_off')}
            </button>
          )}
        </div>
      </div>
      {ms.url && (
        <>
          {listError && <p class="field-hint">{t('msrv_models_failed', { detail: listError })}</p>}
          {picker('ms-model', 'model', ms.model, t('msrv_model'), false)}
          {picker('ms-summary', 'summary_model', ms.summary_model, t('msrv_summary'), true)}
          {picker('ms-employee', 'employee_model', ms.employee_model, t('msrv_employee'), true)}
          <div class="field">
            <div class="field-row start">
              <button id="ms-check" class="btn" disabled={checking || !ms.model} onClick={() => void check()}>
                {t('msrv_check')}
              </button>
              <p id="ms-result" class="field-hint" aria-live="polite">
                {checking ? t('msrv_checking') : result ? checkWords(result) : ''}
              </p>
            </div>
          </div>
        </>
      )}
    </div>
  );
}
