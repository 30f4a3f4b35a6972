// The Settings screen's rules that do not draw anything: reading the library rows, the settings the
// page reads and patches, and the texts built from them.
import { openLibrary } from '../client/client';
import { currentLibraryId, type LibraryInfo, type LibraryList, type LibraryStatus } from '../root/library';
import { countWithNoun } from '../shared/format';

export interface Settings {
  database?: { mode?: string };
  pictures?: { roots?: string[]; thumbs?: string | null };
  library_sources?: unknown[];
  curator?: { name?: string };
}

export interface LibraryRow {
  info: LibraryInfo;
  works: number;
  size: number;
  current: boolean;
}

export interface LibraryRows {
  rows: LibraryRow[];
  longestOpenMs: number;
}

type TimedStatus = LibraryStatus & { opened_ms?: number };

// Every library is opened in turn to read its counts, as one visit of the open library's model: the
// library that was current beforehand is opened again afterwards, also when a step failed part-way,
// so looking at Settings never leaves another library open (with none current, the last library of
// the list stays open). A library pressed meanwhile ends the visit and is opened instead; the rows
// are then read again for it.
export async function readLibraryRows(): Promise<LibraryRows> {
  return openLibrary.visit(async (open, read) => {
    const list = (await read('library_list', {})) as LibraryList;
    const current = currentLibraryId(list);
    const libraries = list.libraries ?? [];
    const statuses: TimedStatus[] = [];
    let longestOpenMs = 0;
    for (const info of libraries) {
      await open(info.id);
      const status = (await read('library_status', {})) as TimedStatus;
      statuses.push(status);
      longestOpenMs = Math.max(longestOpenMs, status.opened_ms ?? 0);
    }
    return {
      rows: libraries.map((info, index) => ({
        info,
        works: statuses[index]?.works ?? 0,
        size: statuses[index]?.size_on_disk_bytes ?? 0,
        current: info.id === current,
      })),
      longestOpenMs,
    };
  });
}

export function statusLine(row: LibraryRow): string {
  return countWithNoun(row.works, 'work') + (row.current ? ' · open' : '');
}

// A new library is labelled "sample" when its name says so; otherwise the program labels it.
export function labelForName(name: string): string | undefined {
  return name.toLowerCase().includes('sample') ? 'sample' : undefined;
}

export function librarySourcesSummary(sources: unknown[] | undefined): string {
  const names = (sources ?? [])
    .map((source) => (source as { name?: unknown } | null)?.name)
    .filter((name): name is string => typeof name === 'string');
  if (names.length === 0) return 'No read-only picture folders are set.';
  const more = names.length > 5 ? ' · and ' + (names.length - 5) + ' more' : '';
  return 'read-only folders: ' + names.slice(0, 5).join(' · ') + more;
}

export type StorageMode = 'beside' | 'packed';

export function shownMode(chosen: StorageMode | null, settings: Settings | null): StorageMode {
  if (chosen !== null) return chosen;
  return settings?.database?.mode === 'packed' ? 'packed' : 'beside';
}

export function pictureRoots(settings: Settings | null): string[] {
  return settings?.pictures?.roots ?? [];
}

export function thumbsFolder(settings: Settings | null): string | null {
  return settings?.pictures?.thumbs ?? null;
}

export function lastPathPart(path: string): string {
  const parts = path.split('/').filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

const exactPlaces: Record<string, string> = {
  window: 'in the window',
  library_open: 'while opening a library',
  library_create: 'while making a library',
  library_add_existing: 'while adding a library',
  library_move: 'while moving a library',
  library_status: 'while reading the open library',
  settings_get: 'while reading the settings',
  settings_set: 'while saving the settings',
  backup: 'while backing up the library',
  library_backup_now: 'while backing up the library',
  library_backup_check: 'while checking a backup',
  restore: 'while restoring a backup',
  library_restore: 'while restoring a backup',
  'index rebuild': 'while rebuilding the search index',
  runner: 'while a program was working',
  set_apply: 'while applying a change',
  set_plan: 'while preparing a change for review',
  set_discard: 'while setting a change aside',
  promote: 'while adding changes to the collection',
  undo: 'while undoing a change',
  undo_review: 'while checking an undo',
  stage_send: 'while writing a release file',
  stage_withdraw_release: 'while withdrawing a release file',
};

// Tested in this order: the first beginning that fits names the place.
const placeBeginnings: readonly [string, string][] = [
  ['import_', 'while bringing in records'],
  ['mapping_', 'while saving a mapping'],
  ['runner_', 'while running a program'],
  ['catalog_', 'while searching the library'],
  ['group', 'while working on a collection'],
  ['stage_', 'while making a change'],
  ['proposals_', 'while reviewing proposed facts'],
  ['send_', 'while writing a release file'],
];

// Where a logged failure happened, in the curator's words; the entry's message is never shown.
export function placePhrase(place: string): string {
  if (place.startsWith('panic')) return 'in the app itself';
  const exact = Object.hasOwn(exactPlaces, place) ? exactPlaces[place] : undefined;
  if (exact !== undefined) return exact;
  const begun = placeBeginnings.find(([beginning]) => place.startsWith(beginning));
  if (begun !== undefined) return begun[1];
  return 'during “' + place.replaceAll('_', ' ') + '”';
}
