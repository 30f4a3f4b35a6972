// What the Bring in screen works out without the program: the kind of a file from its name, the
// working copy of a mapping and the mapping saved from it, and which intake run the screen follows.

import { roughDuration } from '../enrich/model';
import { countWithNoun, grouped } from '../shared/format';

export type ReaderKind = 'csv' | 'xlsx' | 'jsonl' | 'xml' | 'sqlite' | 'postgres';

export const fileKinds: readonly { kind: ReaderKind; label: string }[] = [
  { kind: 'csv', label: 'Spreadsheet file (.csv)' },
  { kind: 'xlsx', label: 'Excel workbook (.xlsx)' },
  { kind: 'jsonl', label: 'Data file, one work per line (.jsonl, .json)' },
  { kind: 'xml', label: 'Axiell / Adlib or MuseumPlus export (.xml)' },
  { kind: 'sqlite', label: 'Database file (.sqlite, .db)' },
];

export const kindDescriptions: Record<ReaderKind, string> = {
  csv: 'a spreadsheet file',
  xlsx: 'an Excel workbook',
  jsonl: 'a data file',
  xml: 'an XML export',
  sqlite: 'a database file',
  postgres: 'a museum database',
};

const extensions: Record<string, ReaderKind> = {
  csv: 'csv',
  xlsx: 'xlsx',
  jsonl: 'jsonl',
  json: 'jsonl',
  xml: 'xml',
  sqlite: 'sqlite',
  db: 'sqlite',
};

export function hasTables(kind: ReaderKind): boolean {
  return kind === 'xlsx' || kind === 'sqlite' || kind === 'postgres';
}

export function fileName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? path;
}

export function folderOf(path: string): string {
  const name = fileName(path);
  const folder = path.slice(0, Math.max(0, path.length - name.length - 1));
  return folder === '' ? '/' : folder;
}

export function kindOfFile(path: string): ReaderKind | null {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return null;
  return extensions[name.slice(dot + 1).toLowerCase()] ?? null;
}

export function kindNote(name: string, fileKind: ReaderKind, former: ReaderKind): string {
  if (fileKind === former) return name + ' is read as ' + kindDescriptions[fileKind] + '.';
  return (
    name +
    ' is ' +
    kindDescriptions[fileKind] +
    ', so it is read as one, not as ' +
    kindDescriptions[former] +
    '.'
  );
}

// A mapping as the program answers and takes it; the page reads only the parts it edits.
export interface ValueRule {
  from?: string;
  template?: string;
  [key: string]: unknown;
}
export interface RightsRule {
  when?: { column?: string; equals?: unknown; contains?: unknown; matches?: unknown };
  rights?: string;
  [key: string]: unknown;
}
export interface Mapping {
  format?: string;
  id: string;
  source?: string;
  name?: string;
  reader?: { kind?: string; table?: string | null; [key: string]: unknown };
  identifier?: ValueRule;
  fields?: Record<string, ValueRule>;
  picture?: ValueRule;
  rights?: {
    rules?: RightsRule[];
    default?: string;
    death_year_from?: string;
    term_years?: number;
    [key: string]: unknown;
  };
  [key: string]: unknown;
}

export const targets: readonly { name: string; label: string; older: string[] }[] = [
  { name: 'identifier', label: 'Source identifier', older: [] },
  { name: 'title', label: 'Title', older: [] },
  { name: 'artist_display', label: 'Artist', older: ['artist'] },
  { name: 'date_text', label: 'Date', older: ['date'] },
  { name: 'medium', label: 'Medium', older: [] },
  { name: 'dimensions_text', label: 'Dimensions', older: ['dimensions'] },
  { name: 'credit_line', label: 'Credit line', older: [] },
  { name: 'license', label: 'Licence', older: [] },
  { name: 'picture', label: 'Picture file name', older: [] },
];

// The columns an identifier reads: its column, or every name in braces of its template.
export function identifierColumns(mapping: Mapping): string[] {
  const identifier = mapping.identifier;
  if (identifier === undefined) return [];
  if (typeof identifier.from === 'string') return [identifier.from];
  if (typeof identifier.template === 'string') {
    return [...identifier.template.matchAll(/\{([^{}]+)\}/g)].map((match) => match[1]!);
  }
  return [];
}

export function mappingFits(mapping: Mapping, columns: string[] | null): boolean {
  if (columns === null || columns.length === 0) return true;
  const needed = identifierColumns(mapping);
  return needed.length > 0 && needed.every((column) => columns.includes(column));
}

export interface WorkingCopy {
  base: Mapping | null;
  name: string;
  columns: Record<string, string>;
  initialColumns: Record<string, string>;
  rightsColumn: string;
  rightsValue: string;
  initialRightsColumn: string;
  initialRightsValue: string;
  // The column of the creator's death year and the term after it, in years, as typed.
  deathYearColumn: string;
  termYears: string;
  initialDeathYearColumn: string;
  initialTermYears: string;
}

export const defaultTermYears = 70;

function targetValue(mapping: Mapping, target: string): ValueRule | undefined {
  if (target === 'identifier') return mapping.identifier;
  if (target === 'picture') return mapping.picture;
  const entry = targets.find((item) => item.name === target)!;
  for (const name of [target, ...entry.older]) {
    const value = mapping.fields?.[name];
    if (value !== undefined) return value;
  }
  return undefined;
}

function publicDomainRule(mapping: Mapping | null): RightsRule | undefined {
  return mapping?.rights?.rules?.find(
    (rule) =>
      rule.rights === 'public_domain' &&
      typeof rule.when?.column === 'string' &&
      typeof rule.when.equals === 'string' &&
      rule.when.contains === undefined &&
      rule.when.matches === undefined,
  );
}

export function newWorkingCopy(): WorkingCopy {
  const columns = Object.fromEntries(targets.map((target) => [target.name, '']));
  return {
    base: null,
    name: '',
    columns,
    initialColumns: { ...columns },
    rightsColumn: '',
    rightsValue: '',
    initialRightsColumn: '',
    initialRightsValue: '',
    deathYearColumn: '',
    termYears: String(defaultTermYears),
    initialDeathYearColumn: '',
    initialTermYears: String(defaultTermYears),
  };
}

export function workingCopyOf(mapping: Mapping): WorkingCopy {
  const columns = Object.fromEntries(
    targets.map((target) => {
      const from = targetValue(mapping, target.name)?.from;
      return [target.name, typeof from === 'string' ? from : ''];
    }),
  );
  const rule = publicDomainRule(mapping);
  const rightsColumn = rule?.when?.column ?? '';
  const rightsValue = typeof rule?.when?.equals === 'string' ? rule.when.equals : '';
  const deathYearColumn = typeof mapping.rights?.death_year_from === 'string' ? mapping.rights.death_year_from : '';
  const termYears = String(typeof mapping.rights?.term_years === 'number' ? mapping.rights.term_years : defaultTermYears);
  return {
    base: mapping,
    name: mapping.name ?? '',
    columns,
    initialColumns: { ...columns },
    rightsColumn,
    rightsValue,
    initialRightsColumn: rightsColumn,
    initialRightsValue: rightsValue,
    deathYearColumn,
    termYears,
    initialDeathYearColumn: deathYearColumn,
    initialTermYears: termYears,
  };
}

// The term as a number, or null when it is not a whole number of years from 50 to 150.
export function termOf(copy: WorkingCopy): number | null {
  const text = copy.termYears.trim();
  if (!/^[0-9]+$/.test(text)) return null;
  const years = Number(text);
  return years >= 50 && years <= 150 ? years : null;
}

// The sentence beside a rule that gives a free right: what it needs to stand.
export function freeRuleNote(copy: WorkingCopy): string | null {
  if (copy.rightsColumn === '') return null;
  const term = termOf(copy) ?? defaultTermYears;
  if (copy.deathYearColumn === '') {
    return (
      'Public domain needs the creator’s death year: choose its column below. Without it every work stays ' +
      '“not known”, because a free right is only trusted when the creator died more than ' +
      term +
      ' years ago.'
    );
  }
  return (
    'Public domain stands only where the creator died more than ' +
    term +
    ' years ago, by the column “' +
    copy.deathYearColumn +
    '”; the other works arrive as “not known”.'
  );
}

export function mappingIdOf(name: string): string {
  let id = name
    .toLowerCase()
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9_-]+/g, '-')
    .replace(/-{2,}/g, '-')
    .replace(/^[-_]+|[-_]+$/g, '');
  id = id.slice(0, 64).replace(/[-_]+$/, '');
  return id;
}

export function sourceKeyOf(id: string): string {
  const key = id.replaceAll('-', '_').replace(/[^a-z0-9_]/g, '');
  return key === '' ? 'source' : key;
}

// The first failing check of a working copy, as the sentence shown under the table.
export function savingProblem(copy: WorkingCopy, saved: Mapping[]): string | null {
  if (copy.name.trim() === '') return 'Give the mapping a name before saving it.';
  const id = copy.base === null ? mappingIdOf(copy.name) : copy.base.id;
  if (copy.base === null && id === '') return 'Give the mapping a name that has some letters or digits in it.';
  if ((copy.columns.identifier ?? '') === '') return "Choose the column that holds each work's own number or identifier.";
  if (copy.base === null && saved.some((mapping) => mapping.id === id)) {
    return 'A mapping with that name already exists. Choose another name, or open it from the list to change it.';
  }
  if (copy.rightsColumn !== '' && copy.rightsValue.trim() === '') {
    return 'Say which value in the rights column means public domain, or leave the rights column out.';
  }
  if (termOf(copy) === null) return 'The term after the death year is a whole number of years from 50 to 150.';
  return null;
}

// The mapping saved from a working copy: what the curator did not touch stays exactly as loaded.
export function mappingOf(copy: WorkingCopy, kind: ReaderKind, table: string | null): Mapping {
  const base = copy.base;
  const id = base === null ? mappingIdOf(copy.name) : base.id;
  const baseReader = base?.reader ?? { record_json_column: null, where: null };
  const readerTable =
    kind === 'xlsx' ? table : typeof baseReader.table === 'string' && base !== null ? baseReader.table : table;
  const valueOf = (target: string): ValueRule | undefined => {
    const column = copy.columns[target] ?? '';
    if (base !== null && column === (copy.initialColumns[target] ?? '')) return targetValue(base, target);
    return column === '' ? undefined : { from: column };
  };
  const fields: Record<string, ValueRule> = { ...(base?.fields ?? {}) };
  for (const target of targets) {
    if (target.name === 'identifier' || target.name === 'picture') continue;
    for (const name of [target.name, ...target.older]) delete fields[name];
    const value = valueOf(target.name);
    if (value !== undefined) fields[target.name] = value;
  }
  let rules = [...(base?.rights?.rules ?? [])];
  const rightsChanged =
    base === null || copy.rightsColumn !== copy.initialRightsColumn || copy.rightsValue !== copy.initialRightsValue;
  if (rightsChanged) {
    const old = publicDomainRule(base);
    rules = rules.filter((rule) => rule !== old);
    if (copy.rightsColumn !== '') {
      rules.unshift({ when: { column: copy.rightsColumn, equals: copy.rightsValue.trim() }, rights: 'public_domain' });
    }
  }
  const mapping: Mapping = {
    format: 'trezzolane.mapping/1',
    id,
    source: base === null ? sourceKeyOf(id) : (base.source ?? sourceKeyOf(id)),
    name: copy.name.trim(),
    reader: { ...baseReader, kind, table: readerTable ?? null },
    identifier: valueOf('identifier') ?? { from: copy.columns.identifier ?? '' },
    fields,
  };
  const picture = valueOf('picture');
  if (picture !== undefined) mapping.picture = picture;
  const rights: NonNullable<Mapping['rights']> = {
    ...(base?.rights ?? {}),
    default: base?.rights?.default ?? 'unknown',
    rules,
  };
  if (base === null || copy.termYears !== copy.initialTermYears) rights.term_years = termOf(copy) ?? defaultTermYears;
  if (base === null || copy.deathYearColumn !== copy.initialDeathYearColumn) {
    if (copy.deathYearColumn === '') delete rights.death_year_from;
    else rights.death_year_from = copy.deathYearColumn;
  }
  mapping.rights = rights;
  return mapping;
}

// The title of the screen for a loaded mapping.
export function bringInTitle(mapping: Mapping | null): string {
  if (mapping === null) return "Bring in the museum's records";
  const source = mapping.source ?? '';
  let what = source !== '' && !/^[a-z0-9_]+$/.test(source) ? source : (mapping.name ?? '').trim();
  if (what === '') return "Bring in the museum's records";
  if (what.startsWith('The ')) what = 'the ' + what.slice(4);
  return 'Bring in ' + what;
}

export interface ImportRun {
  id: string;
  source: string;
  mapping_id: string;
  location: string;
  state: string;
  started_at: string;
  finished_at: string | null;
  rows_read: number;
  rows_in: number;
  rows_held: number;
  // Of rows_held, the records unchanged since the last applied bring-in; null for a run made before they
  // were counted.
  rows_unchanged?: number | null;
  set_id: string | null;
  error: string | null;
  cursor?: unknown;
  source_bytes?: number | null;
  // The state of the run's staged set: "ready" while it waits for review, then "applied", "undone"
  // or "discarded"; null without a set.
  set_state?: string | null;
}

// What a file read whole held back besides the records taken in: those unchanged since the last
// applied bring-in, which keep no reason of their own since nothing of them is written again, and the
// others, each kept with its reason (no identifier, a row that could not be read). A run made
// before the unchanged ones were counted says only how many it held.
export function heldText(run: Pick<ImportRun, 'rows_held' | 'rows_unchanged'>): string {
  const unchanged = run.rows_unchanged;
  if (typeof unchanged !== 'number') return grouped(run.rows_held) + ' held';
  const withReason = Math.max(0, run.rows_held - unchanged);
  const parts: string[] = [];
  if (unchanged > 0) parts.push(grouped(unchanged) + ' unchanged since the last applied bring-in');
  if (withReason > 0 || unchanged === 0) parts.push(grouped(withReason) + ' held, each with its reason kept');
  return parts.join(' · ');
}

export function underWay(run: ImportRun): boolean {
  return run.state === 'reading' || run.state === 'paused';
}

// A run read whole whose set is neither applied nor thrown away: it waits for the curator's review.
export function waitsForReview(run: ImportRun): boolean {
  return run.state === 'ready' && run.set_id !== null && run.set_state === 'ready';
}

// The run the status card follows: the earliest started of those under way, else the newest one
// waiting for review, else the newest ready one with a set, else the first listed.
export function shownRun(runs: ImportRun[]): ImportRun | null {
  const going = runs.filter(underWay);
  if (going.length > 0) {
    return going.reduce((first, run) => (run.started_at < first.started_at ? run : first));
  }
  return (
    runs.find(waitsForReview) ?? runs.find((run) => run.state === 'ready' && run.set_id !== null) ?? runs[0] ?? null
  );
}

export function recordsIn(run: ImportRun): number {
  return run.rows_in > 0 ? run.rows_in : run.rows_read;
}

// Where a reading run was first seen on this screen, for its speed.
export interface ProgressMark {
  at: number; // milliseconds
  rows: number;
  bytes: number | null;
}

function bytesRead(run: ImportRun): number | null {
  const offset = (run.cursor as { offset?: unknown } | null | undefined)?.offset;
  return typeof offset === 'number' && Number.isFinite(offset) && offset >= 0 ? offset : null;
}

export function progressMark(run: ImportRun, at: number): ProgressMark {
  return { at, rows: run.rows_read, bytes: bytesRead(run) };
}

// How far a run has come: against the file's size when the reader tells its byte offset, else
// only the records read (no bar); with records a second and the time left once it has moved since
// `first`.
export function intakeProgress(
  run: ImportRun,
  applied: boolean,
  first: ProgressMark | null,
  now: number,
): { percent: number | null; line: string } {
  const read = countWithNoun(run.rows_read, 'record') + ' read';
  if (run.state === 'ready' || applied) return { percent: 100, line: read };
  const size = run.source_bytes ?? null;
  const bytes = bytesRead(run);
  const known = size !== null && size > 0 && bytes !== null;
  const percent = known ? Math.min(99, Math.floor((bytes / size) * 100)) : null;
  const parts = [read];
  const seconds = first === null ? 0 : (now - first.at) / 1000;
  if (run.state === 'reading' && first !== null && seconds >= 1 && run.rows_read > first.rows) {
    parts.push(grouped(Math.round((run.rows_read - first.rows) / seconds)) + ' a second');
    if (known && first.bytes !== null && bytes > first.bytes) {
      const perSecond = (bytes - first.bytes) / seconds;
      parts.push('about ' + roughDuration(((size - bytes) / perSecond) * 1000) + ' left');
    }
  }
  return { percent, line: parts.join(' · ') };
}

export function hourMinute(at: Date): string {
  return at.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', hour12: false });
}

export function runBadge(run: ImportRun, applied: boolean, appliedAt: string | null): [string, string] {
  if (applied) {
    const text =
      appliedAt === null
        ? 'brought in — one Undo in History takes it back'
        : 'brought in at ' + appliedAt + ' — one Undo in History takes it back';
    return [text, 'ready'];
  }
  switch (run.state) {
    case 'ready':
      return ['ready — waiting for your review', 'ready'];
    case 'reading':
      return ['reading the file', 'reading'];
    case 'paused':
      return ['paused — pick up when you are ready', 'paused'];
    case 'failed':
      return [run.error ?? 'the intake failed', 'paused'];
    default:
      return [run.state, 'reading'];
  }
}

export function runHeading(run: ImportRun): string {
  const short = (run.id.split('-')[0] ?? '').slice(0, 4);
  const parts = run.location.split(/[/\\]/);
  return 'Intake ' + short + ' — ' + (parts[parts.length - 1] ?? '');
}
