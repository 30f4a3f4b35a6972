// The Work screen's texts that follow from the record alone.
import { fieldName } from '../shared/fieldNames';
import { longDateUtc } from '../shared/format';

export interface FactValue {
  value: string;
  origin: string;
  reference: string | null;
  actor: string | null;
  added_at: string;
  layer: string;
  in_use: boolean;
}

export interface FieldView {
  field: string;
  why: string;
  values: FactValue[];
}

export interface ArchiveEvent {
  event_time: string;
  source_type: string;
  layer: string;
  value: string | null;
  action: string;
  actor: string;
  reason: string | null;
}

export interface HistoryRow {
  date: string;
  time: string;
  origin: string;
  headline: string;
  detail: string;
  value: string | null;
}

export const fieldOrder: readonly [string, string][] = [
  ['title', 'Title'],
  ['date_text', 'Date'],
  ['artist_display', 'Artist'],
  ['medium', 'Medium'],
  ['dimensions', 'Dimensions'],
  ['credit_line', 'Credit line'],
  ['rights', 'Rights'],
];

// The rights vocabulary, as the curator chooses from it: the stored word and the words shown.
export const rightsChoices: readonly [string, string][] = [
  ['unknown', 'Not known'],
  ['public_domain', 'Public domain'],
  ['cc0', 'CC0 — no rights reserved'],
  ['attribution', 'Attribution required'],
  ['restricted', 'Restricted'],
];

export function rightsInWords(word: string): string {
  return rightsChoices.find(([stored]) => stored === word)?.[1] ?? word;
}

export const placeNames: Record<string, string> = {
  website: 'Website',
  guides: 'Guides',
  apple_tv: 'Apple TV app',
  mobile_app: 'Mobile app',
  google_play: 'Google Play app',
};

export function sourceName(source: string | null): string {
  if (source === 'harvard') return 'Harvard Art Museums';
  return source ?? '';
}

function withoutCurator(actor: string): string {
  return actor.replace(/^curator:/, '');
}

export function eventOrigin(event: Pick<ArchiveEvent, 'source_type' | 'layer'>): string {
  if (event.source_type === 'museum') return 'museum';
  if (event.source_type === 'curator') return 'curator';
  if (event.source_type === 'derived' && event.layer === 'curator-override') return 'curator';
  if (event.source_type === 'internet') return 'internet';
  return 'measured';
}

export function historyRow(event: ArchiveEvent): HistoryRow {
  const origin = eventOrigin(event);
  let headline: string;
  if (event.action === 'retract') headline = 'The value was removed';
  else if (event.value === null) headline = 'The value was blanked by an expungement on record';
  else if (origin === 'museum') headline = 'Brought in as ' + event.value;
  else if (origin === 'curator') headline = 'Set to ' + event.value + ' by ' + withoutCurator(event.actor);
  else if (origin === 'internet') headline = event.layer.replaceAll('_', ' ') + ' added ' + event.value;
  else headline = 'Measured as ' + event.value;
  return {
    date: event.event_time.slice(0, 10),
    time: event.event_time,
    origin,
    headline,
    detail: event.reason ?? '',
    value: event.value,
  };
}

// Newest first by the full time; events of the same instant newest first by their order as read
// (oldest first).
export function newestFirst(rows: readonly HistoryRow[]): HistoryRow[] {
  return rows
    .map((row, index) => ({ row, index, at: Date.parse(row.time) }))
    .sort((a, b) => {
      const left = Number.isNaN(a.at) ? 0 : a.at;
      const right = Number.isNaN(b.at) ? 0 : b.at;
      if (left !== right) return right - left;
      if (a.row.time !== b.row.time) return a.row.time < b.row.time ? 1 : -1;
      return b.index - a.index;
    })
    .map((item) => item.row);
}

// The fields a curator meets first in their order, then every other field the work holds by its
// name as the screens show it.
export function shownFields(fields: readonly FieldView[]): { key: string; label: string; view: FieldView }[] {
  const first = fields.flatMap((view) => {
    const rank = fieldOrder.findIndex(([key]) => key === view.field || (key === 'dimensions' && view.field === 'dimensions_text'));
    return rank < 0 ? [] : [{ key: view.field, label: fieldOrder[rank]![1], view, rank }];
  });
  first.sort((a, b) => a.rank - b.rank);
  const rest = fields
    .filter((view) => !first.some((item) => item.view === view))
    .map((view) => ({ key: view.field, label: fieldName(view.field), view }))
    .sort((a, b) => a.label.localeCompare(b.label, 'en'));
  return [...first.map(({ key, label, view }) => ({ key, label, view })), ...rest];
}

// A correction staged in the workspace for this work, not yet applied.
export interface StagedCorrection {
  seq: number;
  field: string;
  value: string;
  citation: string | null;
}

// The open staged corrections of one work from the workspace's status, the latest of each field.
export function stagedCorrections(status: unknown, workId: string): StagedCorrection[] {
  const changes = (status as { changes?: unknown } | null)?.changes;
  if (!Array.isArray(changes)) return [];
  const byField = new Map<string, StagedCorrection>();
  for (const entry of changes) {
    const { seq, change } = (entry ?? {}) as { seq?: unknown; change?: Record<string, unknown> | null };
    if (typeof seq !== 'number' || change === undefined || change === null) continue;
    if (change.work_id !== workId || typeof change.field !== 'string') continue;
    if (change.op === 'UpsertFact' && typeof change.value === 'string') {
      const citation = typeof change.citation === 'string' && change.citation !== '' ? change.citation : null;
      byField.set(change.field, { seq, field: change.field, value: change.value, citation });
    } else if (change.op === 'RemoveFact') {
      byField.delete(change.field);
    }
  }
  return [...byField.values()];
}

// The fields whose museum value names the column of the museum's record it was read from.
const namedFromColumn = new Set(['title', 'date_text', 'artist_display', 'medium']);

export interface WorkSource {
  source: string | null;
  source_id: string | null;
}

// The column of the museum's record a bring-in read the value from. Its reference reads
// "record:" source "/" object "#" column; a value made from a template or by no one column
// names none.
export function museumColumn(reference: string | null, work: WorkSource): string | null {
  if (reference === null || work.source === null || work.source_id === null) return null;
  const head = 'record:' + work.source + '/' + work.source_id + '#';
  if (!reference.startsWith(head)) return null;
  const column = reference.slice(head.length);
  if (column === '' || column === '?' || column.startsWith('template:')) return null;
  return column;
}

// Rights that no rule of the mapping decided for the record: a bring-in keeps them as a museum
// value whose reference names the mapping's default ("record:" source "/" object "#default"), but
// they come from the mapping, not from anything the museum's record says.
export function fromMappingDefault(field: string, value: FactValue, work: WorkSource): boolean {
  return field === 'rights' && value.origin === 'museum' && museumColumn(value.reference, work) === 'default';
}

export function originSentence(field: string, value: FactValue, work: WorkSource): string {
  if (fromMappingDefault(field, value, work)) return "The mapping's default, not the museum's record";
  switch (value.origin) {
    case 'museum': {
      const column = namedFromColumn.has(field) ? museumColumn(value.reference, work) : null;
      return column === null ? "From the museum's record" : "From the museum's record, field " + column;
    }
    case 'curator':
      // Every value of the record is applied: a curator's value reads as set, never as waiting.
      return value.actor !== null && value.actor !== '' ? 'Set by the curator' : 'From the curator';
    case 'internet':
      return 'From the open internet, via the reference programs';
    default:
      if (field === 'artist_display') return 'Matched by the tool in the Getty Union List of Artist Names';
      if (field === 'dimensions') return 'Measured by the tool from the picture, at its scale';
      if (field === 'date_text') return "Measured by the tool, from the printed record's own two years";
      return 'Measured by the tool';
  }
}

export function sourceSentence(field: string, value: FactValue, work: WorkSource): string | null {
  if (fromMappingDefault(field, value, work)) return 'No rule of the mapping matches this record';
  if (value.origin === 'museum' && field === 'title') {
    const column = museumColumn(value.reference, work);
    return (
      "From the museum's record" +
      (column === null ? '' : ', field ' + column) +
      ' (' +
      sourceName(work.source) +
      ', object ' +
      (work.source_id ?? '') +
      ')'
    );
  }
  if (value.origin === 'curator' && value.actor !== null && value.actor !== '') {
    // The settings' name unchanged is "curator" itself: it reads as the curator, not "curator (curator)".
    const name = withoutCurator(value.actor).trim();
    const who = name === '' || name.toLowerCase() === 'curator' ? 'The curator' : name + ' (curator)';
    return (
      who +
      ', ' +
      longDateUtc(value.added_at) +
      ' — citing ' +
      (value.reference === null || value.reference === '' ? 'no citation' : value.reference)
    );
  }
  if (value.origin === 'internet' && value.reference !== null && value.reference !== '') return value.reference;
  if (value.origin === 'museum' && field === 'rights' && !value.in_use) {
    return 'A second museum signal, kept beside; the stricter one governs release files';
  }
  return value.reference === null || value.reference === '' ? null : value.reference;
}

// What a field card says of the value in use while a correction of the field waits for review:
// the record's own sentence speaks of applied values only.
export function whyWhileWaiting(view: FieldView): string {
  return view.values.some((value) => value.in_use)
    ? 'The value in use stays until your correction is reviewed and added.'
    : 'Nothing is in use yet: your correction waits for review.';
}

// The size stored for a work's picture, "4,000 × 3,000 pixels"; null when either is not known.
export function pictureSize(width: number | null | undefined, height: number | null | undefined): string | null {
  if (typeof width !== 'number' || typeof height !== 'number' || width <= 0 || height <= 0) return null;
  return width.toLocaleString('en-US') + ' × ' + height.toLocaleString('en-US') + ' pixels';
}

// The first staged correction, in the screen's field order, gives the notice.
export function waitingNotice(
  fields: readonly FieldView[],
  staged: readonly StagedCorrection[],
): { seq: number; field: string; sentence: string } | null {
  const order = [...shownFields(fields).map((item) => item.key)];
  const ranked = [...staged].sort((a, b) => rankOf(order, a.field) - rankOf(order, b.field) || a.seq - b.seq);
  const first = ranked[0];
  if (first === undefined) return null;
  const citing = first.citation === null ? '' : ', citing ' + first.citation;
  return {
    seq: first.seq,
    field: first.field,
    sentence:
      'You propose the ' +
      fieldName(first.field).toLowerCase() +
      ' ' +
      first.value +
      citing +
      '. Nothing changes until it is reviewed and added in Review & add.',
  };
}

function rankOf(order: readonly string[], field: string): number {
  const index = order.indexOf(field);
  const known = fieldOrder.findIndex(([key]) => key === field);
  return index >= 0 ? index : known >= 0 ? known : order.length;
}

// "Hidden by": the text after the first colon of `by`, trimmed; when that is empty the text before
// it with a capital first letter; without a colon the text; "—" when empty.
export function hiddenBy(by: string | null | undefined): string {
  const text = by ?? '';
  if (text === '') return '—';
  const colon = text.indexOf(':');
  if (colon < 0) return text;
  const after = text.slice(colon + 1).trim();
  if (after !== '') return after;
  const before = text.slice(0, colon);
  return before.charAt(0).toUpperCase() + before.slice(1);
}

export function rightsBadge(rights: string): string {
  return rights === 'cc0' || rights === 'public_domain' ? 'public domain or CC0' : rights;
}

// What stands in for the picture when the work names one whose file no picture folder holds: the
// file's name in use and where it was looked for. Null when the picture is there or none is named.
export function missingPictureText(hasPicture: boolean | undefined, fields: readonly FieldView[]): string | null {
  if (hasPicture !== false) return null;
  const named = fields.find((view) => view.field === 'picture_path')?.values.find((value) => value.in_use)?.value.trim();
  if (named === undefined || named === '') return null;
  return 'The file “' + named + '” was not found in the picture folders.';
}
