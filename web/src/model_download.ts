// A local model's download as the Settings blocks show it: the status read once and again every
// `pollMs` while the download runs, a start that turns a refusal into a text, and the percentage.
import { useEffect, useState } from 'preact/hooks';
import type { ApiError } from './api';

export interface DownloadStatus {
  active?: boolean;
  done: number;
  total: number;
}

export function percent(st: DownloadStatus | null): number {
  return st && st.total > 0 ? Math.min(100, Math.floor((st.done / st.total) * 100)) : 0;
}

export function useModelDownload<T extends DownloadStatus>(
  status: () => Promise<T>,
  start: () => Promise<unknown>,
  refusal: (text: string) => string,
  pollMs: number,
): { st: T | null; error: string | null; download: () => Promise<void>; pct: number } {
  const [st, setSt] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      setSt(await status());
    } catch (e) {
      setError((e as ApiError).text);
    }
  };
  useEffect(() => {
    void load();
  }, []);
  useEffect(() => {
    if (!st?.active) return;
    const timer = setTimeout(() => void load(), pollMs);
    return () => clearTimeout(timer);
  }, [st]);
  const download = async () => {
    setError(null);
    try {
      await start();
    } catch (e) {
      setError(refusal((e as ApiError).text));
    }
    await load();
  };
  return { st, error, download, pct: percent(st) };
}
