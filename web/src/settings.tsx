// Settings: language, what the assistant knows about the user, automation and privacy switches.
import { useEffect, useState } from 'preact/hooks';
import { get } from './api';
import { LANG_NAMES, LANGS } from './dict';
import { fmtMoneyCents, lang, t } from './i18n';
import { IconMenu } from './icons';
import { Switch } from './connectors';
import { AccessCard } from './setup';
import { MeaningSearch } from './meaning';
import { WatchSettings } from './watch';
import { StorySettings } from './listen';
import { changeLanguage, refreshState, saveSetting, toast, update, useStore } from './store';
import { PhoneCard } from './phone';
import { ScheduleFields } from './shows';
import { ModelServerCard } from './model_server';

export function SettingsView() {
  const s = useStore();
  const st = s.state;
  const [ctx, setCtx] = useState(st?.user_context ?? '');
  const [ctxDirty, setCtxDirty] = useState(false);
  const [morning, setMorning] = useState(st?.morning_at ?? '');
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    if (!ctxDirty) setCtx(st?.user_context ?? '');
  }, [st?.user_context]);
  useEffect(() => {
    setMorning(st?.morning_at ?? '');
  }, [st?.morning_at]);
  useEffect(() => {
    get<{ version: string }>('/api/about')
      .then((r) => setVersion(r.version))
      .catch(() => setVersion(s.setup?.version ?? null));
  }, []);

  const toggle = async (key: string, value: boolean) => {
    if (await saveSetting({ [key]: value })) await refreshState();
  };

  return (
    <section class="page" aria-labelledby="settings-title">
      <header class="topbar">
        <button class="icon-btn only-narrow" aria-label={t('menu')} onClick={() => update({ drawer: true })}>
          <IconMenu />
        </button>
        <h1 id="settings-title" class="topbar-title">
          {t('nav_settings')}
        </h1>
      </header>
      <div class="page-body">
        <h2 class="section-title">{t('section_general')}</h2>
        <div class="card form-card">
          <div class="field">
            <label for="lang-select" class="field-label">
              {t('language')}
            </label>
            <select id="lang-select" class="input" value={lang()} onChange={(e) => void changeLanguage((e.target as HTMLSelectElement).value)}>
              {LANGS.map((l) => (
                <option key={l} value={l}>
                  {LANG_NAMES[l]}
                </option>
              ))}
            </select>
            <p class="field-hint">{t('language_hint')}</p>
          </div>
          <div class="field">
            <label for="user-context" class="field-label">
              {t('user_context')}
            </label>
            <textarea
              id="user-context"
              class="input"
              rows={5}
              value={ctx}
              onInput={(e) => {
                setCtx((e.target as HTMLTextAreaElement).value);
                setCtxDirty(true);
              }}
            />
            <div class="field-row">
              <p class="field-hint">{t('user_context_hint')}</p>
              <button
                class="btn btn-primary"
                disabled={!ctxDirty}
                onClick={async () => {
                  if (await saveSetting({ user_context: ctx })) {
                    setCtxDirty(false);
                    toast(t('saved'));
                    void refreshState();
                  }
                }}
              >
                {t('save')}
              </button>
            </div>
          </div>
        </div>

        <h2 class="section-title">{t('section_automation')}</h2>
        <div class="card form-card">
          <div class="field">
            <label for="morning-at" class="field-label">
              {t('morning_at')}
            </label>
            <div class="field-row start">
              <input
                id="morning-at"
                class="input input-time"
                inputMode="numeric"
                placeholder="08:30"
                value={morning}
                maxLength={5}
                onInput={(e) => setMorning((e.target as HTMLInputElement).value)}
                onBlur={async () => {
                  if (morning !== (st?.morning_at ?? '') && (await saveSetting({ morning_at: morning }))) {
                    await refreshState();
                    toast(t('saved'));
                  }
                }}
              />
              <p class="field-hint">{t('morning_hint')}</p>
            </div>
          </div>
          {st && (
            <ScheduleFields
              st={st}
              save={async (body) => {
                const ok = await saveSetting(body);
                if (ok) await refreshState();
                return ok;
              }}
            />
          )}
          {/* switches appear once the status reports them */}
          {typeof st?.watch?.on === 'boolean' && (
            <ToggleRow label={t('watch')} hint={t('watch_hint')} on={st.watch.on} onChange={(v) => void toggle('watch_enabled', v)} />
          )}
          {st?.watch && (
            <WatchSettings
              every={st.watch.every_min ?? 15}
              onEvery={async (n) => {
                if (await saveSetting({ watch_every_min: n })) await refreshState();
              }}
            />
          )}
          {typeof st?.digest_audio_auto === 'boolean' && (
            <ToggleRow label={t('digest_audio')} hint={t('digest_audio_hint')} on={st.digest_audio_auto} onChange={(v) => void toggle('digest_audio_auto', v)} />
          )}
          {st?.story_format && (
            <StorySettings
              st={st}
              save={async (body) => {
                const ok = await saveSetting(body);
                if (ok) await refreshState();
                return ok;
              }}
            />
          )}
          {typeof st?.start_at_login === 'boolean' && (
            <ToggleRow label={t('start_at_login')} hint={t('start_at_login_hint')} on={st.start_at_login} onChange={(v) => void toggle('start_at_login', v)} />
          )}
        </div>

        {st?.model_server && (
          <>
            <h2 class="section-title">{t('msrv_title')}</h2>
            <ModelServerCard ms={st.model_server} />
          </>
        )}

        <h2 class="section-title">{t('meaning_title')}</h2>
        <MeaningSearch />

        <h2 class="section-title">{t('section_privacy')}</h2>
        <div class="card form-card">
          <ToggleRow label={t('metrics')} hint={t('metrics_hint')} on={st?.metrics?.on !== false} onChange={(v) => void toggle('metrics_enabled', v)} />
        </div>

        <h2 class="section-title">{t('phone_title')}</h2>
        <PhoneCard />

        <h2 class="section-title">{t('step_access')}</h2>
        <AccessCard />

        <h2 class="section-title">{t('about')}</h2>
        <div class="card about">
          <img src="/avatars/tavi.svg" alt="" width={40} height={40} />
          <div>
            <div class="about-name">Kelvory Assistant</div>
            {version && <div class="muted small">{t('version', { v: version })}</div>}
            {st?.model && (
              <div class="muted small" id="model-line">
                {st.via === 'own server' ? t('own_server_line', { model: st.model }) : t('model_via', { model: st.model, via: st.via ?? '' })}
              </div>
            )}
            {typeof st?.spent_cents === 'number' && (
              <div class="muted small" id="spent-line">
                {t('spent', { amount: st.priced === false ? '—' : fmtMoneyCents(st.spent_cents) })}
              </div>
            )}
          </div>
        </div>
      </div>
    </section>
  );
}

function ToggleRow({ label, hint, on, onChange }: { label: string; hint: string; on: boolean; onChange: (v: boolean) => void }) {
  return (
    <div class="field toggle-row">
      <div>
        <div class="field-label">{label}</div>
        <p class="field-hint">{hint}</p>
      </div>
      <Switch on={on} label={label} onChange={() => onChange(!on)} />
    </div>
  );
}
