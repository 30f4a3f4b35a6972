import { describe, expect, it } from 'vitest';
import { confirmationMatches } from '../../src/shared/confirm';
import { countWithNoun, dateTime, duration, gigabytes, homeRelative, shortCount } from '../../src/shared/format';

describe('formats', () => {
  it('formats counts, durations, sizes and paths', () => {
    const cases: [string, string][] = [
      [countWithNoun(1, 'work'), '1 work'],
      [countWithNoun(2, 'work'), '2 works'],
      [countWithNoun(12345, 'fact'), '12,345 facts'],
      [countWithNoun(2, 'entry', 'entries'), '2 entries'],
      [duration(850), '850 ms'],
      [duration(999), '999 ms'],
      [duration(1000), '1.00 s'],
      [duration(1250), '1.25 s'],
      [shortCount(999), '999'],
      [shortCount(34_400), '34K'],
      [shortCount(1_000_000), '1M'],
      [shortCount(1_200_000), '1.2M'],
      [gigabytes(3.4 * 1_073_741_824), '3.40 GB'],
      [gigabytes(10 * 1_073_741_824), '10.0 GB'],
      [gigabytes(9.999 * 1_073_741_824), '10.00 GB'],
      [gigabytes(12.5 * 1_073_741_824), '12.5 GB'],
      [gigabytes(12_345 * 1_073_741_824), '12,345.0 GB'],
      [homeRelative('/Users/ana/Pictures'), '~/Pictures'],
      [homeRelative('/home/ana'), '~'],
      [homeRelative('/srv/pictures'), '/srv/pictures'],
      [dateTime('not a date'), 'not a date'],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
    expect(dateTime('2026-12-12T03:28:00')).toBe('12 Dec 2026, 03:28');
  });

  it('writes dates only for texts that are dates, with the short months', () => {
    const cases: [string, string][] = [
      ['c. 1890', 'c. 1890'],
      ['1890', '1890'],
      ['about 1890-1900', 'about 1890-1900'],
      ['2026-02-30T10:00:00', '2026-02-30T10:00:00'],
      ['2026-09-03T09:05:00', '3 Sep 2026, 09:05'],
      ['2026-06-01 23:59:59.123456', '1 Jun 2026, 23:59'],
      ['2026-09-03', '3 Sep 2026, 00:00'],
    ];
    for (const [text, want] of cases) expect(dateTime(text)).toBe(want);
    // A time with its offset is shown in this computer's time zone.
    const at = new Date(Date.UTC(2026, 8, 3, 9, 5));
    const local = dateTime('2026-09-03T09:05:00Z');
    expect(local).toBe(dateTime(at.getFullYear() + '-' + String(at.getMonth() + 1).padStart(2, '0') + '-' +
      String(at.getDate()).padStart(2, '0') + 'T' + String(at.getHours()).padStart(2, '0') + ':' +
      String(at.getMinutes()).padStart(2, '0')));
    expect(dateTime('2026-09-03 09:05:00+00')).toBe(local);
    expect(dateTime('2026-09-03T11:05:00+02:00')).toBe(local);
  });

  it('matches the typed confirmation word', () => {
    const cases: [string, string, boolean][] = [
      ['  APPLY ', 'apply', true],
      ['main', 'Main', true],
      ['', 'apply', false],
      ['', '', false],
      ['mai', 'Main', false],
    ];
    for (const [typed, word, matches] of cases) expect(confirmationMatches(typed, word)).toBe(matches);
  });
});
