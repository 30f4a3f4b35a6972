// How a receipt reads in the History list, and how an undo's conflicts are told.
import { dateTime, countWithNoun, grouped } from '../shared/format';
import { fieldName } from '../shared/fieldNames';
import { placeNames } from '../work/model';

export interface Receipt {
  receipt: string;
  kind: string;
  label: string | null;
  actor: string;
  applied_at: string;
  works_added: number;
  works_withdrawn: number;
  facts_written: number;
  facts_removed: number;
  elapsed_ms: number;
  undone_at: string | null;
  // What the change did to collections and release files, one line each (older programs send none).
  did?: string[];
}

export interface Conflict {
  work_id: string;
  title: string | null;
  field: string | null;
  kind: string;
  by: string;
}

export function receiptTitle(kind: string): string {
  if (kind === 'hide') return 'Work hidden';
  if (kind === 'show') return 'Work shown again';
  return 'Change applied';
}

const kindNames: Record<string, string> = {
  import: 'Bring-ins',
  bulk: 'Bulk changes',
  runner: 'Enrichment',
  promotion: 'Changes from Review & add',
  changes: 'Changes from Review & add',
  undo: 'Undos',
  hide: 'Works hidden',
  show: 'Works shown again',
};

// The kinds of change the loaded rows hold, each once with its name, in the order met.
export function kindsOffered(rows: readonly { kind: string }[]): { kind: string; name: string }[] {
  const offered: { kind: string; name: string }[] = [];
  for (const { kind } of rows) {
    if (kind === '' || offered.some((item) => item.kind === kind)) continue;
    const spaced = kind.replaceAll('_', ' ');
    offered.push({ kind, name: kindNames[kind] ?? spaced.charAt(0).toUpperCase() + spaced.slice(1) });
  }
  return offered;
}

export function receiptLabel(label: string | null, rows: readonly Receipt[] = []): string | null {
  if (label === null || label === '') return null;
  if (label.trim().toLowerCase() === 'staged changes') return 'Changes from Review & add';
  // An undo's label names the receipt it undid by its id; it reads as that change, when it is listed.
  const undone = /^undo of (\S+)$/.exec(label.trim());
  if (undone !== null) {
    const row = rows.find((item) => item.receipt === undone[1]);
    if (row === undefined) return 'Undo of an earlier change';
    return 'Undo of “' + (receiptLabel(row.label) ?? receiptTitle(row.kind)) + '”, applied ' + dateTime(row.applied_at);
  }
  return label;
}

export function actorShown(actor: string): string {
  const colon = actor.indexOf(':');
  if (colon < 0) return actor.trim() === '' ? '—' : actor.trim();
  const before = actor.slice(0, colon).trim();
  const after = actor.slice(colon + 1).split(':')[0]!.trim();
  if (after !== '' && after !== before) return after;
  if (before === '') return '—';
  return before.charAt(0).toUpperCase() + before.slice(1);
}

// Whether a receipt records an undo: a set's undo ("undo-") or the undo of a Review & add change
// ("rollback-"). Neither keeps a saved copy of what it replaced, so neither can itself be undone.
export function recordsAnUndo(row: Receipt): boolean {
  return row.receipt.startsWith('undo-') || row.receipt.startsWith('rollback-');
}

// What a row that records an undo says in place of "Undo".
export const undoOfUndoNote = 'An undo cannot itself be undone.';

// Whether a row offers "Undo": an undo's own receipt cannot itself be undone, a refusal changed
// nothing, and a hidden work is shown again (or a shown one hidden) on its own screen.
export function undoable(row: Receipt): boolean {
  if (row.undone_at !== null) return false;
  if (row.kind === 'hide' || row.kind === 'show' || row.kind === 'refusal') return false;
  return !recordsAnUndo(row);
}

// The sentence of an undo that would fail again whatever is tried; null for any other failure.
export function lastingUndoFailure(failure: unknown, what: 'change' | 'run'): string | null {
  const text = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  if (text.includes('has already been undone')) return 'This ' + what + ' was already undone. Nothing was changed.';
  if (text.includes('cannot itself be undone')) return 'An undo cannot itself be undone. Nothing was changed.';
  if (/^database error: no receipt /.test(text)) return 'This ' + what + ' is no longer in the library. Nothing was changed.';
  return null;
}

export function receiptCounts(row: Receipt): string {
  if (row.kind === 'hide' || row.kind === 'show') return '1 work';
  const parts: string[] = [];
  if (row.works_added > 0) parts.push(countWithNoun(row.works_added, 'work') + ' in');
  if (row.works_withdrawn > 0) parts.push(grouped(row.works_withdrawn) + ' withdrawn');
  if (row.facts_written > 0) parts.push(countWithNoun(row.facts_written, 'fact') + ' written');
  if (row.facts_removed > 0) parts.push(grouped(row.facts_removed) + ' removed');
  else if (row.works_added > 0) parts.push('0 removed');
  // A change of collections or release files says what it did there.
  parts.push(...(row.did ?? []));
  if (parts.length === 0) parts.push('no work or fact changed');
  return parts.join(' · ');
}

// "change 12" for a receipt numbered in digits, else its place counted from the end of the list.
export function changeName(row: Receipt, index: number, shown: number): string {
  if (/^[0-9]+$/.test(row.receipt)) return 'change ' + row.receipt;
  return 'change ' + (shown - index);
}

export function matchText(row: Receipt): string {
  return (
    receiptTitle(row.kind) +
    ' ' +
    (receiptLabel(row.label) ?? '') +
    ' ' +
    (row.did ?? []).join(' ') +
    ' ' +
    row.actor +
    ' ' +
    dateTime(row.applied_at)
  ).toLowerCase();
}

// How a later change that stands in an undo's way is named: its label (or title), when it was
// applied and what it did, when it is among the changes listed; else "A later change".
export function laterChangeName(by: string, rows: readonly Receipt[]): string {
  const row = rows.find((item) => item.receipt === by);
  if (row === undefined) return 'A later change';
  const did = row.did ?? [];
  return (
    (receiptLabel(row.label, rows) ?? receiptTitle(row.kind)) +
    ', applied ' +
    dateTime(row.applied_at) +
    (did.length > 0 ? ' (' + did.join('; ') + ')' : '')
  );
}

// The things that stand in an undo's way, one group per change that made them: the later change
// that changed fields of its works, the collection that holds works it added, the place whose
// release file carries works it wrote, the collection live at places the undo would leave it
// published at without it.
export interface ConflictGroup {
  key: string;
  heading: string;
  sentence: string;
  titles: string[];
  works: number;
}

function workTitle(conflict: Conflict): string {
  return conflict.title === null || conflict.title === '' ? 'Untitled' : '“' + conflict.title + '”';
}

export function groupConflicts(conflicts: readonly Conflict[], rows: readonly Receipt[], phrase: string): ConflictGroup[] {
  const groups = new Map<string, { kind: string; by: string; works: Set<string>; titles: string[]; fields: Map<string, Set<string>> }>();
  const live = new Map<string, { title: string; places: string[] }>();
  for (const conflict of conflicts) {
    if (conflict.kind === 'live') {
      const stranded = live.get(conflict.work_id) ?? { title: conflict.title ?? 'Untitled', places: [] };
      stranded.places.push(placeWords[conflict.by] ?? conflict.by.replaceAll('_', ' '));
      live.set(conflict.work_id, stranded);
      continue;
    }
    const key = conflict.kind + '\u0000' + conflict.by;
    let group = groups.get(key);
    if (group === undefined) {
      group = { kind: conflict.kind, by: conflict.by, works: new Set(), titles: [], fields: new Map() };
      groups.set(key, group);
    }
    if (!group.works.has(conflict.work_id)) {
      group.works.add(conflict.work_id);
      group.titles.push(workTitle(conflict));
    }
    if (conflict.field !== null) {
      const name = fieldName(conflict.field);
      const works = group.fields.get(name) ?? new Set<string>();
      works.add(conflict.work_id);
      group.fields.set(name, works);
    }
  }
  const stranded: ConflictGroup[] = [...live.entries()].map(([id, { title, places }]) => ({
    key: 'live\u0000' + id,
    heading: 'The collection “' + title + '”',
    sentence: 'is live on ' + joinedPlaces(places) + '; withdraw it there before undoing ' + phrase,
    titles: [],
    works: 0,
  }));
  return stranded.concat([...groups.entries()].map(([key, group]) => {
    const works = group.works.size;
    let heading: string;
    let sentence: string;
    if (group.kind === 'sent') {
      heading = 'Release file for ' + (placeNames[group.by] ?? group.by.replaceAll('_', ' '));
      sentence = countWithNoun(works, 'work') + ' written into it since ' + phrase;
    } else if (group.kind === 'in_collection') {
      heading = 'The collection “' + group.by + '”';
      sentence = 'holds ' + countWithNoun(works, 'work') + ' that ' + phrase + ' added';
    } else {
      heading = laterChangeName(group.by, rows);
      const fields = [...group.fields.entries()]
        .sort(([a], [b]) => a.localeCompare(b))
        .map(([name, changed]) => name + ' of ' + countWithNoun(changed.size, 'work'));
      sentence = 'changed ' + (fields.length > 0 ? fields.join(', ') : countWithNoun(works, 'work')) + ' again';
    }
    return { key, heading, sentence, titles: [...group.titles].sort((a, b) => a.localeCompare(b)), works };
  }));
}

// A place as a sentence names it.
const placeWords: Record<string, string> = {
  website: 'the Website',
  guides: 'Guides',
  apple_tv: 'the Apple TV app',
  mobile_app: 'the Mobile app',
  google_play: 'the Google Play app',
};

// "the Website", "the Website and Guides", "the Website, Guides and the Apple TV app".
function joinedPlaces(places: readonly string[]): string {
  return places.length < 2 ? (places[0] ?? '') : places.slice(0, -1).join(', ') + ' and ' + places[places.length - 1];
}
