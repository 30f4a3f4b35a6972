// The Work screen's texts that follow from the record alone.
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
    origin,
    headline,
    detail: event.reason ?? '',
    value: event.value,
  };
}

const museumFieldNames: Record<string, string> = {
  title: 'Title',
  date_text: 'Dated',
  artist_display: 'Artist',
  medium: 'Technique',
};

export function originSentence(field: string, value: FactValue): string {
  switch (value.origin) {
    case 'museum':
      return museumFieldNames[field] === undefined
        ? "From the museum's record"
        : "From the museum's record, field " + museumFieldNames[field];
    case 'curator':
      return value.layer === 'curator' && value.actor !== null && value.actor !== ''
        ? 'Proposed by the curator — waiting for your review'
        : 'From the curator';
    case 'internet':
      return 'From the open internet, via the reference programs';
    default:
      if (field === 'artist_display') return 'Matched by the tool in the Getty Union List of Artist Names';
      if (field === 'dimensions') return 'Measured by the tool from the picture, at its scale';
      if (field === 'date_text') return "Measured by the tool, from the printed record's own two years";
      return 'Measured by the tool';
  }
}

export function sourceSentence(
  field: string,
  value: FactValue,
  work: { source: string | null; source_id: string | null },
): string | null {
  if (value.origin === 'museum' && field === 'title') {
    return (
      "From the museum's record, field Title (" + sourceName(work.source) + ', object ' + (work.source_id ?? '') + ')'
    );
  }
  if (value.origin === 'curator' && value.actor !== null && value.actor !== '') {
    return (
      withoutCurator(value.actor) +
      ' (curator), ' +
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

export function isWaiting(value: FactValue): boolean {
  return value.origin === 'curator' && value.layer === 'curator' && !value.in_use;
}

// The first field with a curator value waiting for review gives the notice.
export function waitingNotice(fields: FieldView[]): { field: string; sentence: string } | null {
  for (const view of fields) {
    const value = view.values.find(isWaiting);
    if (value === undefined) continue;
    const actor = value.actor === null || value.actor === '' ? 'A curator' : withoutCurator(value.actor);
    const label = (fieldOrder.find(([key]) => key === view.field)?.[1] ?? view.field).toLowerCase();
    const citing = value.reference === null || value.reference === '' ? '' : ', citing ' + value.reference;
    return {
      field: view.field,
      sentence: actor + ' proposes the ' + label + ' ' + value.value + citing + '. Nothing changes until it is reviewed.',
    };
  }
  return null;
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
