import { useEffect, useState } from 'react';
import { App, type ThermalReportDTO, type ThermalSampleDTO } from '../bridge';
import { failureText } from '../failure';
import './temperature.css';

// The client reads its sensors at most every 5 s; the device card looks a little less often.
export const kThermalRefreshMs = 15_000;
export const kThermalWindowS = 30 * 60;

const kRowCPU = 'CPU temperature';
const kRowGPU = 'GPU temperature';
const kRowPower = 'GPU power';
const kRowWarning = 'Thermal warning';
const kChartLabel = 'CPU and GPU temperature, last 30 minutes';
const kUnavailable = 'Temperatures are not available: ';
const kDash = '—';
const kChartWidth = 120;
const kChartHeight = 28;

export function celsiusText(c: number | null | undefined): string {
  return typeof c === 'number' && Number.isFinite(c) ? `${Math.round(c)} °C` : kDash;
}

export function wattsText(w: number | null | undefined): string {
  return typeof w === 'number' && Number.isFinite(w) ? `${Math.round(w)} W` : kDash;
}

// The polyline points of one series over the window ending at `end`, scaled between lo and hi;
// samples without a figure break nothing, they are left out.
export function sparkPoints(
  samples: ThermalSampleDTO[],
  pick: (s: ThermalSampleDTO) => number | null,
  end: number,
  lo: number,
  hi: number,
): string {
  const span = Math.max(1, hi - lo);
  const start = end - kThermalWindowS;
  const out: string[] = [];
  for (const s of samples) {
    const v = pick(s);
    if (v === null || !Number.isFinite(v) || s.at < start) continue;
    const x = ((s.at - start) / kThermalWindowS) * kChartWidth;
    const y = kChartHeight - ((v - lo) / span) * kChartHeight;
    out.push(`${x.toFixed(1)},${y.toFixed(1)}`);
  }
  return out.join(' ');
}

function Sparkline({ history }: { history: ThermalSampleDTO[] }) {
  if (history.length < 2) return null;
  const figures = history.flatMap((s) => [s.cpu_c, s.gpu_c]).filter((v): v is number => v !== null);
  if (figures.length === 0) return null;
  const lo = Math.floor(Math.min(...figures)) - 2;
  const hi = Math.ceil(Math.max(...figures)) + 2;
  const end = history[history.length - 1].at;
  return (
    <svg
      className="temp-spark"
      viewBox={`0 0 ${kChartWidth} ${kChartHeight}`}
      preserveAspectRatio="none"
      role="img"
      aria-label={kChartLabel}
      data-testid="temperature-chart"
    >
      <polyline className="temp-spark__cpu" points={sparkPoints(history, (s) => s.cpu_c, end, lo, hi)} />
      <polyline className="temp-spark__gpu" points={sparkPoints(history, (s) => s.gpu_c, end, lo, hi)} />
    </svg>
  );
}

// The device card's temperature rows: CPU and GPU now, GPU power where the driver reports it, and
// a small line of the last half hour.
export function TemperatureRows() {
  const [report, setReport] = useState<ThermalReportDTO | null>(null);
  const [failure, setFailure] = useState('');

  useEffect(() => {
    let live = true;
    const read = () => {
      App.GetThermalReadings()
        .then((r) => {
          if (!live) return;
          setReport(r);
          setFailure('');
        })
        .catch((err: unknown) => {
          if (live) setFailure(failureText(err, ''));
        });
    };
    read();
    const timer = setInterval(read, kThermalRefreshMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const now = report?.now ?? null;
  const why = failure || (report && !now ? report.error : '');
  return (
    <div className="temp-rows" data-testid="temperatures">
      <dl>
        <div className="device-row">
          <dt>{kRowCPU}</dt>
          <dd className="mono" data-testid="temp-cpu">
            {celsiusText(now?.cpu_c)}
          </dd>
        </div>
        <div className="device-row">
          <dt>{kRowGPU}</dt>
          <dd className="mono" data-testid="temp-gpu">
            {celsiusText(now?.gpu_c)}
          </dd>
        </div>
        {typeof now?.gpu_power_w === 'number' && (
          <div className="device-row">
            <dt>{kRowPower}</dt>
            <dd className="mono" data-testid="temp-gpu-power">
              {wattsText(now.gpu_power_w)}
            </dd>
          </div>
        )}
        {typeof now?.warning_level === 'number' && now.warning_level > 0 && (
          <div className="device-row">
            <dt>{kRowWarning}</dt>
            <dd className="mono text-amber" data-testid="temp-warning">
              {`level ${now.warning_level}`}
            </dd>
          </div>
        )}
      </dl>
      {report && <Sparkline history={report.history} />}
      {why && (
        <p className="caption text-muted" data-testid="temp-unavailable">
          {kUnavailable + why}
        </p>
      )}
    </div>
  );
}
