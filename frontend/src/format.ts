// Display rules for figures shown on the screens.

const kDash = '—';
// No video memory of its own: the machine computes without a GPU.
const kNoGPU = 'no GPU';
const kDefaultActiveWindowSeconds = 180;

export function clampPercent(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

// One decimal under 10, whole numbers from 10 up.
export function percentFigure(value: number): string {
  return value < 10 ? value.toFixed(1) : Math.round(value).toString();
}

export function groupThousands(value: number, locale?: string): string {
  return new Intl.NumberFormat(locale).format(value);
}

export function fixed(value: number | null | undefined, digits: number): string {
  return (typeof value === 'number' && Number.isFinite(value) ? value : 0).toFixed(digits);
}

export function vramText(profile: { vram_gb: number } | null | undefined): string {
  if (!profile) return kDash;
  const gb = typeof profile.vram_gb === 'number' ? profile.vram_gb : 0;
  return gb === 0 ? kNoGPU : `${gb.toFixed(1)} GB`;
}

// The profiler writes the family before the distribution's own name ("Linux Debian GNU/Linux 12");
// the family is said once.
export function osText(os: string | null | undefined): string {
  const t = textOrDash(os);
  const m = /^(linux|macos)\s+(.+)$/i.exec(t);
  return m && m[2].toLowerCase().includes(m[1].toLowerCase()) ? m[2] : t;
}

export function textOrDash(value: string | null | undefined): string {
  const trimmed = (value ?? '').trim();
  return trimmed === '' ? kDash : trimmed;
}

export function assignmentsText(count: number): string {
  return `${count} active assignment${count === 1 ? '' : 's'}`;
}

export function activeWindowMinutes(seconds: number | null | undefined): number {
  const s = typeof seconds === 'number' && seconds !== 0 ? seconds : kDefaultActiveWindowSeconds;
  return Math.round(s / 60);
}

export function firstRows<T>(rows: readonly T[] | null | undefined, limit = 8): T[] {
  return (rows ?? []).slice(0, limit);
}

export function localDateTime(value: string | null | undefined, locale?: string): string {
  if (!value) return kDash;
  const at = new Date(value);
  return Number.isNaN(at.getTime()) ? value : at.toLocaleString(locale);
}

// A rate in dollars with at least `digits` decimals, more when needed to show its first
// significant figure (0.000002 stays 0.000002, never 0.00000).
export function rateText(value: number | null | undefined, digits: number): string {
  const v = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  if (v === 0) return v.toFixed(digits);
  const lead = Math.floor(Math.log10(Math.abs(v)));
  const needed = Math.max(digits, Math.min(12, -lead));
  return v.toFixed(needed);
}

const kByteUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

// 1,536,000 → "1.5 MB" (decimal units, as download sizes are told).
export function bytesText(bytes: number): string {
  let v = Math.max(0, bytes);
  let unit = 0;
  while (v >= 1000 && unit < kByteUnits.length - 1) {
    v /= 1000;
    unit++;
  }
  return `${unit === 0 ? Math.round(v) : v.toFixed(1)} ${kByteUnits[unit]}`;
}

// Seconds left as "2 h 5 min", "4 min 10 s" or "12 s".
export function durationText(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min ${s % 60} s`;
  return `${s} s`;
}
