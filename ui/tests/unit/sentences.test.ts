import { describe, expect, it, vi } from 'vitest';
import { isKnownBackendSentence, isPlanMismatch, shownSentence } from '../../src/client/sentences';

const pageOwn = 'The page could not do that. Try again.';

// One program text per known beginning, each longer than the beginning itself where the program
// adds detail, so the prefix rule is what lets it through.
const known = [
  'this run would cost $12.5 (250 works at $0.05 each), above the program\'s cap of $10; choose fewer works',
  'There are no works here that this program can try. Choose other works and try again.',
  "The library's history store did not open, so no change can be recorded. Close and reopen the library; if it keeps happening, see Settings › Problems.",
  'A work this change added is now in a collection; take it out of the collection before undoing the change.',
  "another program is already using this tool's own database socket (/home/a/pg-run)",
  'The mapping was changed after this bring-in paused; start it again.',
  'Save the workbook as .xlsx or .csv and bring that in.',
  "the workbook has no sheet named 'Objects'",
  "the sheet has 1048577 rows, more than Excel's own limit of 1048576",
  'This program is not allowed to use the internet. Allow it to carry on.',
  'The sites this program contacts have changed. Look at them again.',
  'This library was last saved by a newer version of Trezzolane Collection (level 9).',
  'That recovery key does not open this backup.',
  'This backup was locked on another computer.',
  'That is not a recovery key.',
  'That file is not a library backup.',
  'A library already lives in that folder.',
  'Give the restored library a name.',
  'The backup could not be restored. Your libraries were not changed. Try again.',
  'A work this would remove is hidden.',
  'A hidden work cannot go into a release file.',
  'Choose the backup with Choose the backup… first; nothing was restored.',
  'Choose the folder for the restored library with Choose… first; nothing was restored.',
];

const unknown = [
  'database error: relation "art_works" does not exist',
  'this run would cost $1e3 (1 works at $1 each), above the program\'s cap of $1; choose fewer works',
  'this run would cost $12 above the cap',
  "the sheet has many rows, more than Excel's own limit",
  'the backup could not be restored. Your libraries were not changed.',
  'Error: That is not a recovery key.',
  'This backup was locked on another computer, somewhere',
  '',
];

describe('shown sentence', () => {
  it.each(known)('shows the program text %#', (text) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(isKnownBackendSentence(text)).toBe(true);
    expect(shownSentence(pageOwn, text)).toBe(text);
    expect(shownSentence(pageOwn, new Error(text))).toBe(text);
    expect(shownSentence(pageOwn, '  ' + text + '\n')).toBe(text);
  });

  it.each(unknown)('shows the page sentence for %j', (text) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(shownSentence(pageOwn, text)).toBe(pageOwn);
  });

  it('never matches a failure that is neither text nor an error', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(shownSentence(pageOwn, { message: 'That is not a recovery key.' })).toBe(pageOwn);
    expect(shownSentence(pageOwn, ['A library already lives in that folder.'])).toBe(pageOwn);
  });

  it('tells a stale review from other failures', () => {
    expect(
      isPlanMismatch('refusing to promote: the confirmed plan (ab) is not the plan being applied (cd)'),
    ).toBe(true);
    expect(isPlanMismatch(new Error('is not the plan'))).toBe(true);
    expect(isPlanMismatch({ toString: () => 'not the plan' })).toBe(true);
    expect(isPlanMismatch('database error: timeout')).toBe(false);
  });
});
