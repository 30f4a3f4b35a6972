// Which failure texts of the program the curator reads as they are. Everything else is replaced by
// the screen's own sentence, so a technical text ("database error: ...") never reaches the page.

const knownBeginnings: readonly (string | RegExp)[] = [
  /^this run would cost \$[0-9.]+ .*above the program's cap of \$[0-9.]+; choose fewer works/s,
  'There are no works here that this program can try.',
  "The library's history store did not open, so no change can be recorded.",
  'A work this change added is now in a collection; take it out of the collection before undoing the change.',
  "another program is already using this tool's own database socket",
  'The mapping was changed after this bring-in paused',
  'Save the workbook as .xlsx or .csv and bring that in.',
  "the workbook has no sheet named '",
  /^the sheet has [0-9]+ rows, more than Excel's own limit/,
  'This program is not allowed to use the internet.',
  'The sites this program contacts have changed.',
  'This library was last saved by a newer version of Trezzolane Collection',
  'That recovery key does not open this backup.',
  'This backup was locked on another computer.',
  'That is not a recovery key.',
  'That file is not a library backup.',
  'This backup file is damaged and cannot be restored.',
  'This file is a plain database dump, not a backup this app locked',
  'That file is a database dump, but not of a library',
  'A plain database dump is restored under a role made for that restore alone',
  'The backups folder ',
  'A library already lives in that folder.',
  'Give the restored library a name.',
  'The backup could not be restored. Your libraries were not changed.',
  'A work this would remove is hidden.',
  'A hidden work cannot go into a release file.',
  'Choose the backup with Choose the backup… first; nothing was restored.',
  'Choose the folder for the restored library with Choose… first; nothing was restored.',
  'Rights are one of “unknown”, “cc0”, “public_domain”, “attribution” or “restricted”;',
];

export function isKnownBackendSentence(text: string): boolean {
  const trimmed = text.trim();
  return knownBeginnings.some((beginning) =>
    typeof beginning === 'string' ? trimmed.startsWith(beginning) : beginning.test(trimmed),
  );
}

// The text of a failure as the screens read it: a text unchanged, an error's message, else nothing.
function plainFailureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return '';
}

export function pageSentence(sentence: string, failure: unknown): string {
  console.warn(sentence, failure);
  return sentence;
}

export function shownSentence(sentence: string, failure: unknown): string {
  const text = plainFailureText(failure).trim();
  if (isKnownBackendSentence(text)) {
    console.warn(text, failure);
    return text;
  }
  return pageSentence(sentence, failure);
}

// A stale review: the program refuses an apply whose reviewed hash is not the plan being applied.
export function isPlanMismatch(failure: unknown): boolean {
  let text = plainFailureText(failure);
  if (text === '') text = String(failure);
  return text.includes('not the plan');
}
