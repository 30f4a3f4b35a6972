// The Library screen's rules that do not need the page: the filter it builds, chips, the rail's
// labels, the kept tiles and the bulk change template.
import type { CatalogFilter } from '../root/screens';
import { fieldName } from '../shared/fieldNames';
import { countWithNoun, duration, grouped } from '../shared/format';

export type Order = 'arrival' | 'artist' | 'date';

export interface WorkCard {
  id: string;
  title: string | null;
  artist_display: string | null;
  hidden: boolean;
}

export const pageSize = 28;
export const keptTiles = 504;

// The filter's count as the screen writes it: "…" until it has been read (when the screen has just
// opened, after an apply say), never a 0 it has not counted.
export function countText(count: { n: number } | null): string {
  return count === null ? '…' : grouped(count.n);
}

// The line above the grid: the tiles shown within the filter's count, and the last page's time.
export function showingLine(offset: number, tiles: number, count: { n: number } | null, pageMs: number | null): string {
  const first = tiles === 0 ? 0 : offset + 1;
  return (
    'Showing ' +
    grouped(first) +
    ' – ' +
    grouped(offset + tiles) +
    ' of ' +
    countText(count) +
    (pageMs === null ? '' : ' · loaded in ' + duration(pageMs))
  );
}

export const rightsGroups: readonly { label: string; values: readonly string[] }[] = [
  { label: 'Public domain or CC0', values: ['public_domain', 'cc0'] },
  { label: 'Attribution', values: ['attribution'] },
  { label: 'Restricted', values: ['restricted'] },
  { label: 'Unknown', values: ['unknown'] },
];

const emptyWhenAbsent = [
  'query',
  'sources',
  'rights',
  'has_picture',
  'lacks_field',
  'has_field',
  'date_from',
  'date_to',
  'in_collection',
  'not_in_any_collection',
  'sent_to',
  'only_hidden',
];

export function filterIsEmpty(filter: CatalogFilter): boolean {
  return emptyWhenAbsent.every((key) => filter[key] === undefined);
}

function stringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

// A key is absent rather than empty.
function withList(filter: CatalogFilter, key: string, list: string[]): CatalogFilter {
  const next = { ...filter };
  if (list.length === 0) delete next[key];
  else next[key] = list;
  return next;
}

export function withQuery(filter: CatalogFilter, text: string): CatalogFilter {
  const next = { ...filter };
  if (text === '') delete next.query;
  else next.query = text;
  return next;
}

export function toggledSource(filter: CatalogFilter, source: string): CatalogFilter {
  const sources = stringList(filter.sources);
  return withList(
    filter,
    'sources',
    sources.includes(source) ? sources.filter((item) => item !== source) : [...sources, source],
  );
}

export function rightsGroupOn(filter: CatalogFilter, values: readonly string[]): boolean {
  const rights = stringList(filter.rights);
  return values.every((value) => rights.includes(value));
}

export function toggledRights(filter: CatalogFilter, values: readonly string[]): CatalogFilter {
  const rights = stringList(filter.rights);
  if (rightsGroupOn(filter, values)) {
    return withList(
      filter,
      'rights',
      rights.filter((value) => !values.includes(value)),
    );
  }
  return withList(filter, 'rights', [...rights, ...values.filter((value) => !rights.includes(value))]);
}

export function toggledHidden(filter: CatalogFilter): CatalogFilter {
  const next = { ...filter };
  if (next.only_hidden === true) delete next.only_hidden;
  else next.only_hidden = true;
  return next;
}

export interface RemovableChip {
  text: string;
  remove: (filter: CatalogFilter) => CatalogFilter;
}

// The removable chips of an initial filter from the Completeness screen.
export function removableChips(filter: CatalogFilter): RemovableChip[] {
  const chips: RemovableChip[] = [];
  if (typeof filter.has_picture === 'boolean') {
    chips.push({
      text: filter.has_picture ? 'Has picture' : 'No picture',
      remove: (f) => {
        const next = { ...f };
        delete next.has_picture;
        return next;
      },
    });
  }
  for (const field of stringList(filter.lacks_field)) {
    chips.push({
      text: field === 'date_text' ? 'Lacks a date' : 'Lacks ' + field.replaceAll('_', ' '),
      remove: (f) =>
        withList(
          f,
          'lacks_field',
          stringList(f.lacks_field).filter((item) => item !== field),
        ),
    });
  }
  return chips;
}

export interface Mapping {
  source?: unknown;
  name?: unknown;
}

// The name of the first mapping of the source with a name; else a key like "open_access" written
// "Open access"; else the key itself.
export function sourceDisplayName(key: string, mappings: readonly Mapping[]): string {
  for (const mapping of mappings) {
    if (mapping.source === key && typeof mapping.name === 'string' && mapping.name.trim() !== '') {
      return mapping.name.trim();
    }
  }
  if (/^[a-z0-9]+(_[a-z0-9]+)+$/.test(key)) {
    const spaced = key.replaceAll('_', ' ');
    return spaced.charAt(0).toUpperCase() + spaced.slice(1);
  }
  return key;
}

// What the rail's ends say: the keys of the first and the last work in the order shown, as the
// works hold them (no dates or letters made up).
export interface RailKey {
  artist_display?: string | null;
  date_text?: string | null;
}

export function railLabel(order: Order, work: RailKey | null, end: 'first' | 'last'): string {
  if (order === 'arrival') return end === 'first' ? 'Brought in first' : 'Brought in last';
  if (work === null) return '';
  if (order === 'artist') {
    const artist = (work.artist_display ?? '').trim();
    return artist === '' ? 'Unknown artist' : artist;
  }
  const date = (work.date_text ?? '').trim();
  return date === '' ? 'Date not known' : 'Made ' + date;
}

export function railEnds(order: Order, works: number, first: RailKey | null, last: RailKey | null): [string, string] {
  if (works <= 0) return ['', ''];
  return [railLabel(order, first, 'first'), railLabel(order, last, 'last')];
}

export function railBubble(position: number, works: number): string {
  return (position + 1).toLocaleString('en-US') + ' of ' + works.toLocaleString('en-US');
}

// The position a pointer at fraction f of the track means.
export function pointerPosition(f: number, works: number): number {
  const clamped = Math.min(1, Math.max(0, f));
  return Math.max(0, Math.round(clamped * (works - 1)));
}

// The typed position: its commas removed, a whole number gives the position before it, never past
// the last of `works`.
export function typedTarget(text: string, works: number): number | null {
  const plain = text.replaceAll(',', '').trim();
  if (!/^\d+$/.test(plain)) return null;
  return clampedPosition(Number(plain) - 1, works);
}

// A position within the works there are: the first at least, the last at most.
export function clampedPosition(target: number, works: number): number {
  return Math.max(0, Math.min(target, works - 1));
}

// A further page appended; the oldest tiles dropped from the front beyond the kept number.
export function appendTiles(
  tiles: WorkCard[],
  offset: number,
  page: WorkCard[],
): { tiles: WorkCard[]; offset: number } {
  const all = [...tiles, ...page];
  const dropped = Math.max(0, all.length - keptTiles);
  return { tiles: all.slice(dropped), offset: offset + dropped };
}

export function withProvenance(works: number | null, lacking: number | null): string {
  if (works === null || lacking === null || works <= 0) return '–';
  const percent = Math.round((100 * (works - lacking)) / works);
  return Math.min(100, Math.max(0, percent)) + '%';
}

export type BulkTemplate = { field: string; value: string; citation?: string } | { withdraw: true; reason?: string };

// The first staged change that can be applied to many works: a fact correction with its field and
// value, or a work's withdrawal.
export function bulkTemplate(status: unknown): BulkTemplate | null {
  const changes = (status as { changes?: unknown } | null)?.changes;
  if (!Array.isArray(changes)) return null;
  for (const entry of changes) {
    const change = (entry as { change?: Record<string, unknown> } | null)?.change;
    if (change === undefined || change === null) continue;
    if (change.op === 'UpsertFact' && typeof change.field === 'string' && typeof change.value === 'string') {
      return typeof change.citation === 'string'
        ? { field: change.field, value: change.value, citation: change.citation }
        : { field: change.field, value: change.value };
    }
    if (change.op === 'WithdrawWork' && typeof change.work_id === 'string') {
      return typeof change.reason === 'string' ? { withdraw: true, reason: change.reason } : { withdraw: true };
    }
  }
  return null;
}

// What a bulk change does, in the screens' words: "Sets Date to “1889” on 20 works."
export function bulkWhat(template: BulkTemplate, works: number): string {
  if ('withdraw' in template) {
    return 'Withdraws ' + countWithNoun(works, 'work') + (template.reason ? ', because: ' + template.reason : '') + '.';
  }
  return 'Sets ' + fieldName(template.field) + ' to “' + template.value + '” on ' + countWithNoun(works, 'work') + '.';
}

// What the curator has picked: nothing, works ticked one by one, or everything the filter matched
// (`all` works when it was saved) but the works unticked since.
export interface Picking {
  mode: 'none' | 'picked' | 'all';
  ticks: ReadonlySet<string>;
  left: ReadonlySet<string>;
  all: number;
}

export const nothingPicked: Picking = { mode: 'none', ticks: new Set(), left: new Set(), all: 0 };

export function allPicked(all: number): Picking {
  return all > 0 ? { mode: 'all', ticks: new Set(), left: new Set(), all } : nothingPicked;
}

export function isPicked(picking: Picking, workId: string): boolean {
  return picking.mode === 'all' ? !picking.left.has(workId) : picking.ticks.has(workId);
}

export function pickedCount(picking: Picking): number {
  if (picking.mode === 'all') return Math.max(0, picking.all - picking.left.size);
  return picking.ticks.size;
}

// A tick turned over: in "all" a work is left out or taken back; otherwise it is ticked or not.
// Nothing picked any more is no selection.
export function afterTick(picking: Picking, workId: string): Picking {
  const flip = (set: ReadonlySet<string>) => {
    const next = new Set(set);
    if (next.has(workId)) next.delete(workId);
    else next.add(workId);
    return next;
  };
  const next: Picking =
    picking.mode === 'all'
      ? { ...picking, left: flip(picking.left) }
      : { mode: 'picked', ticks: flip(picking.ticks), left: new Set(), all: 0 };
  return pickedCount(next) === 0 ? nothingPicked : next;
}

// How the picking is saved as a selection: the filter less the works left out, or the ticked ids.
export function savedAs(
  picking: Picking,
  filter: CatalogFilter,
):
  | { command: 'catalog_select'; args: { filter: CatalogFilter; except?: string[] } }
  | { command: 'catalog_select_ids'; args: { ids: string[] } }
  | null {
  if (picking.mode === 'none') return null;
  if (picking.mode === 'picked') return { command: 'catalog_select_ids', args: { ids: [...picking.ticks] } };
  if (picking.left.size === 0) return { command: 'catalog_select', args: { filter } };
  return { command: 'catalog_select', args: { filter, except: [...picking.left] } };
}
