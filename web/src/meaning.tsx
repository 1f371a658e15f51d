// Settings block of the search by meaning: the local embedding model, its download and the
// archive's vectors.
import { EmbedStatus, embedDownload, embedStatus } from './api';
import { useModelDownload } from './model_download';
import { fmtBytes } from './connect_logic';
import { t } from './i18n';

const EMBED_POLL_MS = 1000;

export function MeaningSearch() {
  const { st, error, download, pct } = useModelDownload<EmbedStatus>(
    embedStatus,
    embedDownload,
    (detail) => t('speech_error', { detail }),
    EMBED_POLL_MS,
  );
  const state = !st ? 'loading' : !st.runtime ? 'no-runtime' : st.active ? 'active' : st.ready ? (st.available ? 'ready' : 'broken') : 'missing';
  return (
    <div class="card form-card speech" data-meaning data-meaning-state={state}>
      <p class="small muted">{t('meaning_sub')}</p>
      {!st && !error && <p class="muted small">{t('loading')}</p>}
      {state === 'no-runtime' && <p class="notice small">{t('meaning_no_runtime')}</p>}
      {state === 'ready' && st && (
        <p class="small" data-meaning-ready>
          {t('meaning_ready', { vectors: st.vectors, pending: st.pending })}
        </p>
      )}
      {state === 'broken' && <p class="notice small">{t('meaning_broken')}</p>}
      {state === 'active' && st && (
        <>
          <div class="dl-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
            <div class="dl-fill" style={{ width: `${pct}%` }} />
          </div>
          <p class="small muted" data-meaning-progress>
            {t('meaning_progress', { file: st.file ?? '', done: fmtBytes(st.done), total: fmtBytes(st.total), pct })}
          </p>
        </>
      )}
      {state === 'missing' && st && (
        <>
          <p class="small">{t('meaning_missing')}</p>
          {st.error && (
            <p class="notice notice-error small" data-meaning-error>
              {t('speech_error', { detail: st.error })}
            </p>
          )}
          <button class="btn btn-primary" onClick={() => void download()}>
            {t('speech_download')}
          </button>
        </>
      )}
      {error && (
        <p class="notice notice-error small" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
