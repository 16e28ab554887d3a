// Display rules for figures shown on the screens.

const kDash = '—';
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
  return gb === 0 ? '0 GB' : `${gb.toFixed(1)} GB`;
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
