// Checks a weekly schedule the way the back end reads it, so a bad window is named while the
// user types: comma-separated windows, each "[days] HH:MM-HH:MM", days a day or a range of days
// ("mon-fri", "fri-mon"; none: every day), 24:00 allowed as an end. Empty or "none": any time.

const kDays = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];
const kWhyDay = 'unknown day';
const kWhyTime = 'times must be HH:MM-HH:MM, 00:00 to 24:00';
const kWhyEmpty = 'start and end are the same';
const kWhyParts = 'expected days and a time range';
const kWhyEmptyWindow = 'empty window';

function badWindow(item: string, why: string): string {
  return `schedule window ${JSON.stringify(item)} is not valid: ${why} (expected days and times like "mon-fri 22:00-07:00")`;
}

function isDays(text: string): boolean {
  const parts = text.toLowerCase().split('-');
  return parts.length <= 2 && parts.every((p) => kDays.includes(p));
}

// Minutes after midnight, or -1.
function clock(text: string, allow24: boolean): number {
  const m = /^(\d\d):(\d\d)$/.exec(text);
  if (!m) return -1;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (min > 59) return -1;
  if (h === 24 && min === 0 && allow24) return 24 * 60;
  if (h > 23) return -1;
  return h * 60 + min;
}

// The reason the schedule is not valid, or '' when it is.
export function scheduleError(text: string): string {
  const all = text.trim();
  if (all === '' || all.toLowerCase() === 'none') return '';
  for (const raw of all.split(',')) {
    const item = raw.trim();
    if (item === '') return badWindow(item, kWhyEmptyWindow);
    const parts = item.split(/[ \t]+/);
    if (parts.length > 2) return badWindow(item, kWhyParts);
    if (parts.length === 2 && !isDays(parts[0])) return badWindow(item, kWhyDay);
    const range = parts[parts.length - 1];
    if (parts.length === 1 && isDays(range)) return badWindow(item, kWhyParts);
    const dash = range.indexOf('-');
    if (dash < 0) return badWindow(item, kWhyTime);
    const start = clock(range.slice(0, dash), false);
    const end = clock(range.slice(dash + 1), true);
    if (start < 0 || end < 0) return badWindow(item, kWhyTime);
    if (start === end) return badWindow(item, kWhyEmpty);
  }
  return '';
}
