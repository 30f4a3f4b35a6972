import { describe, expect, it } from 'vitest';
import {
  collectionSlug,
  keyTarget,
  moved,
  readyFigure,
  tileRatio,
  toggledCover,
  drawerCount,
  stagedCollection,
  type GroupWorkCard,
} from '../../src/collections/model';
import { barColour, gapFigures, percent, sourceRows, suggestedGap } from '../../src/completeness/model';
import {
  holdLine,
  placeState,
  placeStatus,
  releaseTime,
  splitHeldTitle,
  withdrawablePlaces,
  writeLabel,
  writerShown,
} from '../../src/releases/model';

const id = 'A1b2C3d4-0000-4000-8000-000000000000';

function work(n: number, extra: Partial<GroupWorkCard> = {}): GroupWorkCard {
  return {
    id: 'w' + n,
    position: n,
    source_id: String(n),
    title: 'Work ' + n,
    date_text: null,
    has_picture: true,
    withdrawn: false,
    thumb: null,
    image_width_px: null,
    image_height_px: null,
    ...extra,
  };
}

describe('collections', () => {
  it('makes a slug from the title, or from the id when the title leaves nothing', () => {
    const sixty = 'a'.repeat(60);
    const cases: [string, string][] = [
      ['Église Saint-Pierre (1890)', 'eglise-saint-pierre-1890'],
      ['?!… —', 'collection-a1b2c3'],
      [sixty, 'a'.repeat(48)],
      ['b'.repeat(47) + ' more letters', 'b'.repeat(47)],
      ['  Ｆｕｌｌ width  ', 'full-width'],
    ];
    for (const [title, slug] of cases) expect(collectionSlug(title, id)).toBe(slug);
    expect(collectionSlug('***', 'zz-yy')).toBe('collection');
  });

  it('moves works by keys only to another loaded place', () => {
    const cases: [string, number, number | null][] = [
      ['Home', 0, null],
      ['ArrowLeft', 0, null],
      ['ArrowUp', 2, 1],
      ['ArrowRight', 1, 2],
      ['ArrowDown', 3, null],
      ['End', 1, 3],
      ['End', 3, null],
      ['Home', 3, 0],
      ['a', 1, null],
    ];
    for (const [key, index, want] of cases) expect(keyTarget(key, index, 4)).toBe(want);
    expect(moved([work(1), work(2), work(3)], 2, 0).map((item) => [item.id, item.position])).toEqual([
      ['w3', 1],
      ['w1', 2],
      ['w2', 3],
    ]);
  });

  it('counts the drawer by what it shows, and reads a collection only staged so far', () => {
    expect([drawerCount(0, 1), drawerCount(3, 40), drawerCount(12, 40), drawerCount(12, 5), drawerCount(12, null)]).toEqual([
      0, 3, 40, 12, 12,
    ]);
    const status = {
      changes: [
        { seq: 1, change: { op: 'GroupUpsert', group: { group_id: 'g', title: 'Road Trip' } } },
        { seq: 2, change: { op: 'GroupSetItems', group_id: 'g', work_ids_in_order: ['a', 'b'] } },
        { seq: 3, change: { op: 'GroupSetItems', group_id: 'h', work_ids_in_order: ['a'] } },
      ],
    };
    expect(stagedCollection(status, 'g')).toEqual({ title: 'Road Trip', works: 2 });
    expect(stagedCollection(status, 'h')).toBeNull();
    expect(stagedCollection(null, 'g')).toBeNull();
  });

  it('keeps at most three covers, and clamps tile shapes', () => {
    expect(toggledCover(['a', 'b', 'c'], 'd')).toEqual(['a', 'b', 'c']);
    expect(toggledCover(['a', 'b', 'c'], 'b')).toEqual(['a', 'c']);
    expect([tileRatio(null, 10), tileRatio(100, 10), tileRatio(10, 100), tileRatio(150, 100)]).toEqual([1.3, 2.2, 0.6, 1.5]);
  });

  it('writes the ready figure from readiness, else from the works loaded', () => {
    const loaded = [work(1), work(2, { has_picture: false }), work(3, { withdrawn: true })];
    expect(readyFigure(null, [], 0, true)).toBe('—');
    expect(readyFigure(null, loaded, 10, false)).toBe('1 of 3 read so far · 2 need images');
    expect(readyFigure(null, loaded, 3, true)).toBe('1 of 3 · 2 need images');
    expect(readyFigure({ ready: 7, held: 3, total: 10, needImages: 0 }, loaded, 10, false)).toBe('7 of 10');
  });
});

describe('release files', () => {
  it('names the write after the ready chosen places, in the places’ order', () => {
    expect(writeLabel([])).toBe('Nothing ready to write');
    expect(writeLabel(['guides'])).toBe('Write release file for Guides');
    expect(writeLabel(['mobile_app', 'apple_tv'])).toBe('Write release files for Apple TV app and Mobile app');
    expect(writeLabel(['google_play', 'website', 'apple_tv'])).toBe('Write release files for Apple TV app and 2 more');
  });

  it('holds every place while works lack images', () => {
    const noImages = { ready: 0, held: 3, total: 3, needImages: 3 };
    const states = (['apple_tv', 'website'] as const).map((place) => placeState(place, noImages));
    expect(states.map(placeStatus)).toEqual(['● 3 need images', '● 3 need images']);
    expect(holdLine(states, ['apple_tv', 'website'], true)).toBe(
      'Apple TV app, Website are held: 3 works have no image yet. No file can be written until those works have images.',
    );
    const ready = placeState('guides', { ready: 2, held: 1, total: 3, needImages: 0 });
    expect(placeStatus(ready)).toBe('● Ready · 2 of 3');
    expect(holdLine([ready], ['guides'], true)).toBe('One change, reviewed with the others before any file is written.');
    expect(placeStatus(placeState('guides', { ready: 0, held: 2, total: 2, needImages: 0 }))).toBe(
      '● None may be included · 2 held',
    );
    expect(placeStatus(placeState('guides', null))).toBe('Counts unknown');
    expect(holdLine([], [], false)).toBe('Choose a collection to see where it can go.');
  });

  it('offers a withdrawal only from the places where the collection is live, in the places\' order', () => {
    expect(withdrawablePlaces(['website', 'guides', 'apple_tv'])).toEqual(['apple_tv', 'website', 'guides']);
    expect(withdrawablePlaces(['mobile_app', 'elsewhere'])).toEqual(['mobile_app']);
    expect(withdrawablePlaces([])).toEqual([]);
  });

  it('shows writers, times and held titles as people read them', () => {
    const cases: [string, string][] = [
      ['user:Ana Lima', 'Ana Lima'],
      ['user: Ana :desk', 'Ana'],
      ['curator:', 'Curator'],
      ['Ana', 'Ana'],
      ['', '—'],
    ];
    for (const [given, want] of cases) expect(writerShown(given)).toBe(want);
    expect(releaseTime('2026-12-12 03:28:00+00')).toMatch(/^12 Dec 2026, \d\d:28$/);
    expect(releaseTime('yesterday')).toBe('yesterday');
    expect(splitHeldTitle('Sunflowers\nVincent van Gogh')).toEqual({ work: 'Sunflowers', artist: 'Vincent van Gogh' });
    expect(splitHeldTitle('Sunflowers').artist).toBe('—');
    // The artist the catalogue holds when the title carries none.
    expect(splitHeldTitle('Sunflowers', 'Vincent van Gogh').artist).toBe('Vincent van Gogh');
    expect(splitHeldTitle('Sunflowers', ' ').artist).toBe('—');
  });
});

describe('completeness', () => {
  it('rounds shares so that only all shows 100 and only none shows 0', () => {
    const cases: [number, number][] = [
      [999, 99],
      [995, 99],
      [1, 1],
      [5, 1],
      [15, 2],
      [0, 0],
      [1000, 100],
      [500, 50],
      [705, 71],
    ];
    for (const [filled, want] of cases) expect(percent(filled, 1000)).toBe(want);
    expect(percent(0, 0)).toBe(0);
    expect([barColour(95), barColour(85), barColour(70), barColour(69)]).toEqual([
      'var(--healthy)',
      'var(--external)',
      'var(--gold)',
      'var(--curator)',
    ]);
  });

  it('orders gaps by works to fix, keeping the table order for ties', () => {
    const figures = gapFigures(100, [0, 10, 10, 0, 40, 0, 5]);
    expect(figures.map((figure) => figure.gap.key)).toEqual(['credit', 'maker', 'date', 'wikidata', 'image', 'medium', 'rights']);
    expect(figures[0]).toMatchObject({ filled: 60, percent: 60 });
  });

  it('sums the sources past the fourth into one row', () => {
    expect(sourceRows([['europeana', 10], ['MET', 50], ['x', 20], ['getty', 40], ['nypl', 30]])).toEqual({
      shown: [
        { name: 'Metropolitan Museum', n: 50 },
        { name: 'Getty', n: 40 },
        { name: 'NYPL', n: 30 },
        { name: 'x', n: 20 },
      ],
      more: { sources: 1, works: 10 },
    });
  });

  it('suggests a program only when a usable one adds the missing field', () => {
    const figures = gapFigures(100, [0, 0, 0, 0, 0, 0, 30]);
    const runner = { name: 'wd', title: 'Wikidata lookup', usable: true, adds: ['artist_wikidata'] };
    expect(suggestedGap(figures, [{ ...runner, usable: false }, { ...runner, adds: ['date_text'] }])).toBeNull();
    expect(suggestedGap(figures, [runner])?.figure.gap.label).toBe('Wikidata link');
    expect(suggestedGap(gapFigures(100, [0, 0, 0, 0, 0, 0, 0]), [runner])).toBeNull();
  });
});
