// Number, size, duration, path and date formats shared by every screen. Numbers use US English
// digit grouping (12,345).

export function grouped(n: number): string {
  return n.toLocaleString('en-US');
}

export function noun(n: number, singular: string, plural = singular + 's'): string {
  return n === 1 ? singular : plural;
}

export function countWithNoun(n: number, singular: string, plural = singular + 's'): string {
  return grouped(n) + ' ' + noun(n, singular, plural);
}

export function duration(ms: number): string {
  if (ms < 1000) return Math.round(ms) + ' ms';
  return (ms / 1000).toFixed(2) + ' s';
}

export function shortCount(n: number): string {
  if (n >= 1_000_000) return (n / 1_000_000).toFixed(1).replace(/\.0$/, '') + 'M';
  if (n >= 1000) return Math.round(n / 1000) + 'K';
  return String(n);
}

// The number of decimals is chosen on the unrounded value, so 9.999 GB shows as 10.00 GB.
export function gigabytes(bytes: number): string {
  const value = bytes / 1_073_741_824;
  const decimals = value >= 10 ? 1 : 2;
  return (
    value.toLocaleString('en-US', { minimumFractionDigits: decimals, maximumFractionDigits: decimals }) + ' GB'
  );
}

// A path inside a user's home folder is shown from "~". Home folders lie under /home here; paths
// under /Users are treated the same way.
export function homeRelative(path: string): string {
  const match = /^\/(?:Users|home)\/[^/]+(\/.*)?$/.exec(path);
  if (match === null) return path;
  return '~' + (match[1] ?? '');
}

const shortMonths = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const fullMonths = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
];

// Only a calendar date, optionally with a time and an offset, is a date here: the program's
// timestamps ("2026-12-12T03:28:00Z", "2026-12-12 03:28:00.123+00"). Anything else, such as a
// work's own date "c. 1890", is not.
const datePattern =
  /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?(Z|[+-]\d{2}(?::?\d{2})?)?$/;

export function parseDate(text: string): Date | null {
  const match = datePattern.exec(text.trim());
  if (match === null) return null;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map((part) => Number(part ?? 0)) as [
    number,
    number,
    number,
    number,
    number,
    number,
  ];
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return null;
  const offset = match[7];
  let at: Date;
  if (offset === undefined) {
    at = new Date(year, month - 1, day, hour, minute, second);
  } else {
    const sign = offset.startsWith('-') ? -1 : 1;
    const digits = offset === 'Z' ? '0000' : offset.slice(1).replace(':', '').padEnd(4, '0');
    const minutes = sign * (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2)));
    at = new Date(Date.UTC(year, month - 1, day, hour, minute, second) - minutes * 60_000);
  }
  // A day past the month's end (30 February) is not a date.
  const check = offset === undefined ? at : new Date(Date.UTC(year, month - 1, day));
  const checkDay = offset === undefined ? check.getDate() : check.getUTCDate();
  return checkDay === day ? at : null;
}

function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

// British English: "12 Dec 2026, 03:28", in this computer's time zone; a text that is not a date
// is shown unchanged.
export function dateTime(text: string): string {
  const at = parseDate(text);
  if (at === null) return text;
  return (
    at.getDate() +
    ' ' +
    shortMonths[at.getMonth()] +
    ' ' +
    at.getFullYear() +
    ', ' +
    twoDigits(at.getHours()) +
    ':' +
    twoDigits(at.getMinutes())
  );
}

// "3 September 2026" in UTC; a text that is not a date is shown unchanged.
export function longDateUtc(text: string): string {
  const at = parseDate(text);
  if (at === null) return text;
  return at.getUTCDate() + ' ' + fullMonths[at.getUTCMonth()] + ' ' + at.getUTCFullYear();
}
