import { useEffect, useRef, useState } from 'react';
import { bytesText, durationText } from '../format';

// Bytes of a download as the "ollama:prepare" events report them.
export interface DownloadBytes {
  completed: number;
  total: number;
}

export interface DownloadRate {
  size: string;
  speed: string;
  timeLeft: string;
}

// Speed over the samples of the last few seconds, so one slow or fast report does not swing it.
const kWindowMs = 5000;

interface Sample {
  at: number;
  completed: number;
}

// Size, speed and time left from successive reports; empty texts until they can be told. A report
// whose count goes back (the next layer of the model) starts the speed afresh.
export function rateOf(samples: readonly Sample[], bytes: DownloadBytes): DownloadRate {
  const out: DownloadRate = { size: '', speed: '', timeLeft: '' };
  if (bytes.total <= 0) return out;
  out.size = `${bytesText(bytes.completed)} of ${bytesText(bytes.total)}`;
  if (samples.length < 2) return out;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const seconds = (last.at - first.at) / 1000;
  const gained = last.completed - first.completed;
  if (seconds <= 0 || gained <= 0) return out;
  const perSecond = gained / seconds;
  out.speed = `${bytesText(perSecond)}/s`;
  out.timeLeft = `${durationText((bytes.total - bytes.completed) / perSecond)} left`;
  return out;
}

export function useDownloadRate(bytes: DownloadBytes | null, now: () => number = Date.now): DownloadRate {
  const samples = useRef<Sample[]>([]);
  const [rate, setRate] = useState<DownloadRate>({ size: '', speed: '', timeLeft: '' });
  const completed = bytes?.completed ?? -1;
  const total = bytes?.total ?? 0;
  useEffect(() => {
    if (total <= 0 || completed < 0) {
      samples.current = [];
      setRate({ size: '', speed: '', timeLeft: '' });
      return;
    }
    const at = now();
    const list = samples.current;
    if (list.length > 0 && completed < list[list.length - 1].completed) list.length = 0;
    list.push({ at, completed });
    while (list.length > 2 && at - list[0].at > kWindowMs) list.shift();
    setRate(rateOf(list, { completed, total }));
  }, [completed, total, now]);
  return rate;
}

export function DownloadFigures({ bytes }: { bytes: DownloadBytes | null }) {
  const rate = useDownloadRate(bytes);
  if (!rate.size) return null;
  return (
    <p className="download-figures mono" data-testid="download-figures">
      <span data-testid="download-size">{rate.size}</span>
      {rate.speed && <span data-testid="download-speed"> · {rate.speed}</span>}
      {rate.timeLeft && <span data-testid="download-time-left"> · {rate.timeLeft}</span>}
    </p>
  );
}

// The bytes of a payload when it carries both figures.
export function readDownloadBytes(payload: Record<string, unknown>): DownloadBytes | null {
  const { completed, total } = payload;
  if (typeof completed !== 'number' || typeof total !== 'number' || total <= 0) return null;
  return { completed, total };
}
