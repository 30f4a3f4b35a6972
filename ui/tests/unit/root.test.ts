import { describe, expect, it } from 'vitest';
import { openingFailure, openingWait } from '../../src/root/library';
import { navMeta, navTitle } from '../../src/root/NavBar';
import { initialScreen, movedTo, parsePlace, PlaceStore, placeKeyPrefix } from '../../src/root/place';
import { nextZoom, storedZoom } from '../../src/root/zoom';

class MemoryStorage {
  items = new Map<string, string>();
  refuse = false;
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.refuse) throw new Error('quota');
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

describe('zoom', () => {
  it('steps within the fixed steps', () => {
    expect(storedZoom('1.3')).toBe(1);
    expect(storedZoom('1.25')).toBe(1.25);
    expect(storedZoom(null)).toBe(1);
    expect(storedZoom('abc')).toBe(1);
    expect(nextZoom(2, 'in')).toBe(2);
    expect(nextZoom(0.8, 'out')).toBe(0.8);
    expect(nextZoom(1.3, 'in')).toBe(1.1);
    expect(nextZoom(1.5, 'actual')).toBe(1);
    expect(nextZoom(1, 'out')).toBe(0.9);
  });
});

describe('place record', () => {
  it('opens on the stored screen only when it can be shown', () => {
    expect(initialScreen(parsePlace(null))).toBe('library');
    expect(initialScreen(parsePlace('{not json'))).toBe('library');
    expect(initialScreen(parsePlace('{"page":"work","work":null}'))).toBe('library');
    expect(initialScreen(parsePlace('{"page":"nowhere"}'))).toBe('library');
    expect(initialScreen(parsePlace('{"page":"help"}'))).toBe('help');
    expect(initialScreen(parsePlace('{"page":"work","work":{"workId":"w1","returnTo":"library"}}'))).toBe('work');
  });

  it('keeps values and scroll positions only while the screen stays the same', () => {
    const start = {
      page: 'library',
      work: null,
      kept: { 'library.order': 'title', 'work.field': 'date_text' },
      scroll: { window: 300 },
    };
    const same = movedTo(start, 'library', null);
    expect(same.kept).toEqual({ 'library.order': 'title' });
    expect(same.scroll).toEqual({ window: 300 });

    const away = movedTo(start, 'curator-history', null);
    expect(away.kept).toEqual({});
    expect(away.scroll).toEqual({});
    expect(movedTo(away, 'library', null).kept).toEqual({});

    const onWork = { ...start, page: 'work', work: { workId: 'w1', returnTo: 'library' as const } };
    // The screen a work was opened from keeps its values for the way back.
    expect(movedTo(onWork, 'work', { workId: 'w1', returnTo: 'library' }).kept).toEqual({
      'work.field': 'date_text',
      'library.order': 'title',
    });
    expect(movedTo(onWork, 'work', { workId: 'w2', returnTo: 'library' }).kept).toEqual({ 'library.order': 'title' });
    expect(movedTo(start, 'work', { workId: 'w1', returnTo: 'library' }).kept).toEqual({ 'library.order': 'title' });
    expect(movedTo(start, 'work', { workId: 'w1', returnTo: 'collections' }).kept).toEqual({});
    expect(movedTo(movedTo(start, 'work', { workId: 'w1', returnTo: 'library' }), 'library', null).kept).toEqual({
      'library.order': 'title',
    });
  });

  it('writes kept values only to the library current when the screen opened', () => {
    const storage = new MemoryStorage();
    const store = new PlaceStore(storage as unknown as Storage);
    store.bind('a');
    const kept = store.kept('library.order', 'newest');
    expect(kept.initial).toBe('newest');
    kept.write('title');
    expect(JSON.parse(storage.getItem(placeKeyPrefix + 'a')!).kept).toEqual({ 'library.order': 'title' });
    expect(store.kept('library.order', 'newest').initial).toBe('title');

    store.bind('b');
    kept.write('oldest');
    expect(storage.getItem(placeKeyPrefix + 'b')).toBeNull();
    expect(JSON.parse(storage.getItem(placeKeyPrefix + 'a')!).kept).toEqual({ 'library.order': 'title' });

    storage.refuse = true;
    expect(() => store.kept('x.y', 1).write(2)).not.toThrow();
    store.bind(null);
    store.update((r) => ({ ...r, page: 'help' }));
    expect(storage.items.size).toBe(1);
  });
});

describe('navigation bar', () => {
  const status = (works: number, label: string | null) => ({
    info: { name: 'Main', label },
    works,
    size_on_disk_bytes: 3.4 * 1_073_741_824,
  });
  it('titles and describes the library', () => {
    expect(navTitle('library', null)).toBe('Library');
    expect(navTitle('work', null)).toBe('Work');
    expect(navTitle('curator-history', status(2, 'sample'))).toBe('Main sample / History');
    expect(navTitle('curator-history', status(2, 'museum'))).toBe('Main / History');
    expect(navTitle('work', status(2, 'test'))).toBe('Main (test) / Work');
    expect(navMeta(status(1, null))).toBe('Main library · 1 work · 3.40 GB on this computer');
    expect(navMeta(status(12345, 'sample'))).toBe('Main sample library · 12,345 works · 3.40 GB on this computer');
  });
});

describe('the opening of the library', () => {
  const waits =
    'It waits for another connection that holds the library\'s database (role "tc", application "", server process 7), for at most 60 seconds.';
  const held =
    'waiting for the library\'s database: another connection holds it (role "tc", application "", server process 7) and did not let go within 60 seconds, so the library was not opened';
  it('shows what it waits for only while it waits', () => {
    expect(openingWait({ connected: false, connectError: 'The library is opening. ' + waits })).toBe(waits);
    expect(openingWait({ connected: false, connectError: 'The library is opening.' })).toBeNull();
    expect(openingWait({ connected: false, connectError: held })).toBeNull();
    expect(openingWait(null)).toBeNull();
  });
  it('names why no library opened, never the state of a start', () => {
    expect(openingFailure({ connected: false, connectError: held })).toBe(held);
    expect(openingFailure({ connected: false, connectError: 'No library is open. Open or create one first.' })).toBeNull();
    expect(openingFailure({ connected: false, connectError: 'The library is opening. ' + waits })).toBeNull();
    expect(openingFailure({ connected: false, connectError: 'The library is opening.' })).toBeNull();
    expect(openingFailure({ connected: true, connectError: held })).toBeNull();
    expect(openingFailure({ connected: false, connectError: null })).toBeNull();
  });
});
