import { useCallback, useEffect, useRef, useState } from 'react';
import { App, type HistoryBucketDTO, type MiningHistoryDTO } from '../bridge';
import { failureText } from '../failure';
import { groupThousands } from '../format';
import { Spinner } from '../ui/spinner';

export const kHistoryDays = 30;
export const kHistoryRefreshMs = 60_000;

const kTitle = 'Mining history';
const kNote = 'Tokens this computer computed for you, from its local record.';
const kHourlyTitle = 'Last 24 hours';
const kDailyTitle = `Last ${kHistoryDays} days`;
const kHourlyLabel = 'Tokens per hour, last 24 hours';
const kDailyLabel = `Tokens per day, last ${kHistoryDays} days`;
const kTokens = 'Tokens';
const kTasks = 'Tasks credited';
const kFailures = 'Failures';
const kCompute = 'Compute time';
const kRate = 'Tokens per second';
const kIn24h = ' in 24 h';
const kEmpty = 'No tokens yet.';
const kUnavailable = 'History is not available: ';
const kWhen = 'When';
const kUnderOneSecond = 'under 1 s';
// Under a few seconds of computing, a rate is noise, not a figure.
export const kMinRateComputeMs = 5000;
const kNoRate = '—';

const kBarWidth = 10;
const kBarGap = 2;
const kChartHeight = 80;

export function computeText(ms: number): string {
  if (ms > 0 && ms < 500) return kUnderOneSecond;
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

function hourLabel(start: number): string {
  const d = new Date(start * 1000);
  return `${String(d.getHours()).padStart(2, '0')}:00`;
}

interface BarChartProps {
  buckets: HistoryBucketDTO[];
  label: string;
  name: (b: HistoryBucketDTO) => string;
  testId: string;
}

// The chart in words, for screen readers: the total and the busiest bucket.
export function chartSummary(buckets: HistoryBucketDTO[], name: (b: HistoryBucketDTO) => string): string {
  const total = buckets.reduce((sum, b) => sum + b.tokens, 0);
  if (total === 0) return kEmpty;
  const peak = buckets.reduce((best, b) => (b.tokens > best.tokens ? b : best), buckets[0]);
  return `${groupThousands(total)} tokens in all; the most, ${groupThousands(peak.tokens)}, at ${name(peak)}.`;
}

// Plain SVG bars scaled to the largest bucket; each bar names its bucket and figure on hover, and
// a hidden table gives every figure to screen readers.
export function BarChart({ buckets, label, name, testId }: BarChartProps) {
  const max = Math.max(0, ...buckets.map((b) => b.tokens));
  const width = buckets.length * (kBarWidth + kBarGap);
  return (
    <figure className="bar-chart">
      <p className="sr-only" data-testid={`${testId}-summary`}>
        {`${label}: ${chartSummary(buckets, name)}`}
      </p>
      <table className="sr-only">
        <caption>{label}</caption>
        <thead>
          <tr>
            <th scope="col">{kWhen}</th>
            <th scope="col">{kTokens}</th>
          </tr>
        </thead>
        <tbody>
          {buckets
            .filter((b) => b.tokens > 0)
            .map((b) => (
              <tr key={b.start}>
                <th scope="row">{name(b)}</th>
                <td>{groupThousands(b.tokens)}</td>
              </tr>
            ))}
        </tbody>
      </table>
      <svg
        viewBox={`0 0 ${width} ${kChartHeight}`}
        preserveAspectRatio="none"
        aria-hidden="true"
        data-testid={testId}
      >
        {buckets.map((b, i) => {
          const h = max > 0 ? Math.max(b.tokens > 0 ? 1 : 0, (b.tokens / max) * kChartHeight) : 0;
          return (
            <rect
              key={b.start}
              className="bar-chart__bar"
              x={i * (kBarWidth + kBarGap)}
              y={kChartHeight - h}
              width={kBarWidth}
              height={h}
              data-tokens={b.tokens}
            >
              <title>{`${name(b)}: ${groupThousands(b.tokens)} tokens`}</title>
            </rect>
          );
        })}
      </svg>
      <figcaption className="bar-chart__axis text-muted">
        <span>{buckets.length > 0 ? name(buckets[0]) : ''}</span>
        {max === 0 && <span>{kEmpty}</span>}
        <span>{buckets.length > 0 ? name(buckets[buckets.length - 1]) : ''}</span>
      </figcaption>
    </figure>
  );
}

// refreshKey: a value that changes when a task is credited (the status's task count).
export function HistoryCard({ refreshKey }: { refreshKey?: number }) {
  const [history, setHistory] = useState<MiningHistoryDTO | null>(null);
  const [error, setError] = useState('');
  const mounted = useRef(true);

  const load = useCallback(async () => {
    try {
      const next = await App.GetMiningHistory(kHistoryDays);
      if (mounted.current) {
        setHistory(next);
        setError('');
      }
    } catch (err) {
      if (mounted.current) setError(kUnavailable + failureText(err, ''));
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    const id = setInterval(() => void load(), kHistoryRefreshMs);
    return () => {
      mounted.current = false;
      clearInterval(id);
    };
  }, [load]);

  // Loads again when the key moves from one known value to another (not when it first arrives).
  const lastKey = useRef(refreshKey);
  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => {
    const before = lastKey.current;
    lastKey.current = refreshKey;
    if (before !== undefined && refreshKey !== undefined && before !== refreshKey) void load();
  }, [load, refreshKey]);

  const total = history?.total;
  return (
    <section className="card history-card" aria-labelledby="history-title" data-testid="history-card">
      <div className="card__head">
        <h3 className="card__title" id="history-title">
          {kTitle}
        </h3>
      </div>
      <p className="text-muted">{kNote}</p>
      {error && (
        <p className="error-box" role="alert">
          {error}
        </p>
      )}
      {!history && !error && <Spinner />}
      {history && total && (
        <>
          <dl className="history-totals">
            <div>
              <dt>{kTokens}</dt>
              <dd data-testid="history-tokens">{groupThousands(total.tokens)}</dd>
              <dd className="text-muted">
                {groupThousands(history.last24h.tokens)}
                {kIn24h}
              </dd>
            </div>
            <div>
              <dt>{kTasks}</dt>
              <dd data-testid="history-tasks">{groupThousands(total.tasks)}</dd>
            </div>
            <div>
              <dt>{kFailures}</dt>
              <dd data-testid="history-failures">{groupThousands(total.failures)}</dd>
            </div>
            <div>
              <dt>{kCompute}</dt>
              <dd>{computeText(total.computeMs)}</dd>
            </div>
            <div>
              <dt>{kRate}</dt>
              <dd data-testid="history-rate">
                {total.computeMs >= kMinRateComputeMs ? total.tokensPerSecond.toFixed(1) : kNoRate}
              </dd>
            </div>
          </dl>
          <h4 className="history-card__chart-title">{kHourlyTitle}</h4>
          <BarChart buckets={history.hourly} label={kHourlyLabel} name={(b) => hourLabel(b.start)} testId="chart-hourly" />
          <h4 className="history-card__chart-title">{kDailyTitle}</h4>
          <BarChart buckets={history.daily} label={kDailyLabel} name={(b) => b.date ?? ''} testId="chart-daily" />
        </>
      )}
    </section>
  );
}
