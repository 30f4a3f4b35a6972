import { isScreenId, type OpenWork, type ScreenId } from './screens';

// Where the curator was, per library, in the web view's local storage.
export interface PlaceRecord {
  page?: string;
  work?: OpenWork | null;
  kept: Record<string, unknown>;
  scroll: Record<string, number>;
}

export const placeKeyPrefix = 'trezzolane.place.v1.';

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A missing record, or one that does not parse, reads as empty.
export function parsePlace(text: string | null): PlaceRecord {
  const empty: PlaceRecord = { kept: {}, scroll: {} };
  if (text === null) return empty;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return empty;
  }
  if (!isObject(value)) return empty;
  const record: PlaceRecord = {
    kept: isObject(value.kept) ? { ...value.kept } : {},
    scroll: {},
  };
  if (isObject(value.scroll)) {
    for (const [key, position] of Object.entries(value.scroll)) {
      if (typeof position === 'number') record.scroll[key] = position;
    }
  }
  if (typeof value.page === 'string') record.page = value.page;
  const work = value.work;
  if (isObject(work) && typeof work.workId === 'string' && isScreenId(work.returnTo)) {
    record.work = { workId: work.workId, returnTo: work.returnTo };
  } else {
    record.work = null;
  }
  return record;
}

// The screen the page opens on: the stored one when it is a screen id (for `work`, only with a
// stored work), else the Library.
export function initialScreen(record: PlaceRecord): ScreenId {
  if (!isScreenId(record.page)) return 'library';
  if (record.page === 'work' && (record.work === null || record.work === undefined)) return 'library';
  return record.page;
}

// The record after the current screen, the open work or the library changed.
export function movedTo(record: PlaceRecord, page: ScreenId, work: OpenWork | null): PlaceRecord {
  const same = record.page === page && (page !== 'work' || (record.work?.workId ?? null) === (work?.workId ?? null));
  const kept: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(record.kept)) {
    if (name.startsWith(page + '.') && !(page === 'work' && !same)) kept[name] = value;
    // A work opened from a screen keeps that screen's search, filter and position for the way back.
    else if (page === 'work' && work !== null && work.returnTo !== 'work' && name.startsWith(work.returnTo + '.')) {
      kept[name] = value;
    }
  }
  return { page, work, kept, scroll: same ? record.scroll : {} };
}

// The record of the bound library. Bound to no library, nothing is remembered.
export class PlaceStore {
  private boundId: string | null = null;

  constructor(private readonly storage: Storage | null) {}

  bind(libraryId: string | null): void {
    this.boundId = libraryId;
  }

  get bound(): string | null {
    return this.boundId;
  }

  read(): PlaceRecord {
    if (this.boundId === null || this.storage === null) return parsePlace(null);
    try {
      return parsePlace(this.storage.getItem(placeKeyPrefix + this.boundId));
    } catch {
      return parsePlace(null);
    }
  }

  // Writes the storage refuses are dropped.
  write(record: PlaceRecord): void {
    if (this.boundId === null || this.storage === null) return;
    try {
      this.storage.setItem(placeKeyPrefix + this.boundId, JSON.stringify(record));
    } catch {
      // Nothing to do: the place is only a convenience.
    }
  }

  update(change: (record: PlaceRecord) => PlaceRecord): void {
    if (this.boundId === null) return;
    this.write(change(this.read()));
  }

  // A screen's kept value: starts from the record of the library current when the screen opened;
  // later writes go to that record only while that library is still the bound one.
  kept<T>(name: string, fallback: T): { initial: T; write: (value: T) => void } {
    const openedFor = this.boundId;
    const stored = this.read().kept;
    const initial = Object.prototype.hasOwnProperty.call(stored, name) ? (stored[name] as T) : fallback;
    return {
      initial,
      write: (value: T) => {
        if (openedFor === null || this.boundId !== openedFor) return;
        this.update((record) => ({ ...record, kept: { ...record.kept, [name]: value } }));
      },
    };
  }
}
