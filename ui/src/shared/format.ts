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

const dateTimeFormat = new Intl.DateTimeFormat('en-GB', {
  day: 'numeric',
  month: 'short',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  hour12: false,
});

export function dateTime(text: string): string {
  const at = new Date(text);
  if (text.trim() === '' || Number.isNaN(at.getTime())) return text;
  return dateTimeFormat.format(at);
}
