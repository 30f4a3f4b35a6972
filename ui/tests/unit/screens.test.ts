import { describe, expect, it } from 'vitest';
import {
  appendTiles,
  bulkTemplate,
  filterIsEmpty,
  keptTiles,
  pointerPosition,
  railBubble,
  railEnds,
  removableChips,
  sourceDisplayName,
  toggledRights,
  toggledSource,
  typedTarget,
  clampedPosition,
  countText,
  showingLine,
  withProvenance,
  withQuery,
  type WorkCard,
} from '../../src/library/model';
import { pendingText } from '../../src/root/ReviewBar';
import { firstGroupId } from '../../src/root/send';
import {
  hiddenBy,
  historyRow,
  missingPictureText,
  newestFirst,
  museumColumn,
  originSentence,
  pictureSize,
  shownFields,
  sourceSentence,
  stagedCorrections,
  waitingNotice,
  whyWhileWaiting,
  type FactValue,
  type FieldView,
} from '../../src/work/model';
import { fieldName } from '../../src/shared/fieldNames';
import { noWork, planWorks } from '../../src/shared/review';

function cards(from: number, n: number): WorkCard[] {
  return Array.from({ length: n }, (_, i) => ({ id: 'w' + (from + i), title: null, artist_display: null, hidden: false }));
}

describe('the send action', () => {
  it('reads the first group of the timed page groups_page answers', () => {
    expect(firstGroupId({ value: { groups: [{ group_id: 'g1' }, { group_id: 'g2' }], next: null }, elapsed_ms: 3 })).toBe('g1');
    expect(firstGroupId({ value: { groups: [], next: null }, elapsed_ms: 3 })).toBeNull();
    // The form an earlier reader expected is not the program's answer.
    expect(firstGroupId({ rows: [{ group_id: 'g1' }] })).toBeNull();
    expect(firstGroupId(null)).toBeNull();
  });
});

describe('the Library filter', () => {
  it('leaves a key out rather than empty', () => {
    const one = toggledSource({}, 'harvard');
    expect(one).toEqual({ sources: ['harvard'] });
    expect(toggledSource(one, 'harvard')).toEqual({});
    expect(withQuery({ query: 'x' }, '')).toEqual({});
    const rights = toggledRights({ rights: ['cc0'] }, ['public_domain', 'cc0']);
    expect(rights).toEqual({ rights: ['cc0', 'public_domain'] });
    expect(toggledRights(rights, ['public_domain', 'cc0'])).toEqual({});
    expect(filterIsEmpty({})).toBe(true);
    expect(filterIsEmpty({ only_hidden: true })).toBe(false);
    expect(filterIsEmpty({ lacks_source_ref: true })).toBe(true);
  });

  it('offers removable chips for an initial filter', () => {
    const chips = removableChips({ has_picture: false, lacks_field: ['date_text', 'credit_line'] });
    expect(chips.map((chip) => chip.text)).toEqual(['No picture', 'Lacks a date', 'Lacks credit line']);
    expect(chips[1]!.remove({ has_picture: false, lacks_field: ['date_text'] })).toEqual({ has_picture: false });
  });

  it('names sources from mappings, then from their key', () => {
    const mappings = [{ source: 'tms', name: '  ' }, { source: 'tms', name: ' TMS export ' }];
    const cases: [string, string][] = [
      ['tms', 'TMS export'],
      ['open_access_museum', 'Open access museum'],
      ['harvard', 'harvard'],
      ['Odd_Key', 'Odd_Key'],
      ['a__b', 'a__b'],
    ];
    for (const [key, name] of cases) expect(sourceDisplayName(key, mappings)).toBe(name);
  });
});

describe('the position rail', () => {
  it('reads typed positions and pointer places', () => {
    expect(typedTarget('12,345', 69_000)).toBe(12344);
    expect(typedTarget('0', 69_000)).toBe(0);
    expect(typedTarget('twelve', 69_000)).toBeNull();
    expect(typedTarget('', 69_000)).toBeNull();
    // Past the end: the last work.
    expect(typedTarget('5000', 320)).toBe(319);
    expect(typedTarget('5', 0)).toBe(0);
    expect(clampedPosition(-3, 10)).toBe(0);
    expect(pointerPosition(1.5, 101)).toBe(100);
    expect(pointerPosition(-1, 101)).toBe(0);
    expect(pointerPosition(0.5, 101)).toBe(50);
  });

  it('labels its ends from the first and last works, never with made-up dates', () => {
    const first = { artist_display: 'Claude Monet', date_text: '1600' };
    const last = { artist_display: null, date_text: '1920' };
    expect(railEnds('artist', 0, first, last)).toEqual(['', '']);
    expect(railEnds('artist', 320, first, last)).toEqual(['Claude Monet', 'Unknown artist']);
    expect(railEnds('date', 320, first, last)).toEqual(['Made 1600', 'Made 1920']);
    expect(railEnds('date', 320, first, { date_text: ' ' })).toEqual(['Made 1600', 'Date not known']);
    expect(railEnds('arrival', 320, null, null)).toEqual(['Brought in first', 'Brought in last']);
    // Not read yet: nothing rather than a guess.
    expect(railEnds('artist', 320, null, null)).toEqual(['', '']);
    expect(railBubble(4500, 9000)).toBe('4,501 of 9,000');
  });

  it('keeps at most 504 tiles, dropping the oldest', () => {
    let kept = { tiles: [] as WorkCard[], offset: 0 };
    for (let page = 0; page < 19; ++page) kept = appendTiles(kept.tiles, kept.offset, cards(page * 28, 28));
    expect(kept.tiles).toHaveLength(keptTiles);
    expect(kept.offset).toBe(28);
    expect(kept.tiles[0]!.id).toBe('w28');
  });

  it('writes the count above the grid as unknown until it is read, never as 0', () => {
    const cases: [number, number, { n: number } | null, number | null, string][] = [
      // The screen just opened (after an apply, say): the first page is there, the count is not.
      [0, 28, null, 41, 'Showing 1 – 28 of … · loaded in 41 ms'],
      [0, 28, { n: 20_000 }, 41, 'Showing 1 – 28 of 20,000 · loaded in 41 ms'],
      [0, 0, { n: 0 }, null, 'Showing 0 – 0 of 0'],
      [28, 28, { n: 60 }, null, 'Showing 29 – 56 of 60'],
    ];
    for (const [offset, tiles, count, ms, line] of cases) expect(showingLine(offset, tiles, count, ms)).toBe(line);
    expect('Select these ' + countText(null)).toBe('Select these …');
    expect('Select these ' + countText({ n: 1234 })).toBe('Select these 1,234');
  });

  it('figures provenance only for a library with works', () => {
    expect(withProvenance(0, 0)).toBe('–');
    expect(withProvenance(200, null)).toBe('–');
    expect(withProvenance(200, 50)).toBe('75%');
    expect(withProvenance(200, 300)).toBe('0%');
  });
});

describe('the bulk change template', () => {
  it('is the first correction or withdrawal staged', () => {
    const status = {
      changes: [
        { seq: 1, change: { op: 'GroupUpsert', group: {} } },
        { seq: 2, change: { op: 'WithdrawWork', work_id: 'w1', reason: 'takedown' } },
        { seq: 3, change: { op: 'UpsertFact', work_id: 'w2', field: 'date_text', value: '1890', citation: null } },
      ],
    };
    expect(bulkTemplate(status)).toEqual({ withdraw: true, reason: 'takedown' });
    expect(bulkTemplate({ changes: [status.changes[2]] })).toEqual({ field: 'date_text', value: '1890' });
    expect(bulkTemplate({ changes: [status.changes[0]] })).toBeNull();
    expect(bulkTemplate(null)).toBeNull();
  });
});

describe('the Review & add bar', () => {
  it('counts the waiting changes', () => {
    expect(pendingText(0)).toBe('No pending changes. The collection matches your workspace.');
    expect(pendingText(1)).toBe('1 change waiting in your workspace');
    expect(pendingText(1234)).toBe('1234 changes waiting in your workspace');
  });

  it('counts the works its plan adds, changes and leaves alone, and the changes that name no work', () => {
    const line = (work_id: string, target: string, kind: string) => ({ work_id, target, kind });
    expect(
      planWorks([
        // a new work with its facts
        line('a', 'work', 'Added'),
        line('a', 'title', 'Added'),
        // a correction, and a field already so, on one work
        line('b', 'date_text', 'Unchanged'),
        line('b', 'title', 'Overwritten'),
        // only what is already so
        line('c', 'title', 'Unchanged'),
        // a removal
        line('d', 'medium', 'Deleted'),
        // a collection's edits, one already so
        line(noWork, 'group-items:g', 'Overwritten'),
        line(noWork, 'group:g', 'Unchanged'),
      ]),
    ).toEqual({ works_added: 1, works_changed: 2, works_unchanged: 1, other_changes: 1 });
    expect(planWorks([])).toEqual({ works_added: 0, works_changed: 0, works_unchanged: 0, other_changes: 0 });
  });
});

describe('the Work screen', () => {
  const curator: FactValue = {
    value: 'c. 1890',
    origin: 'curator',
    reference: 'Letter of 1891',
    actor: 'curator:Ana',
    added_at: '2026-09-03T10:00:00Z',
    layer: 'curator',
    in_use: false,
  };

  it('turns history events into rows', () => {
    const base = { event_time: '2026-09-03 10:00:00+00', layer: 'museum', actor: 'import', reason: null };
    const cases: [Parameters<typeof historyRow>[0], string, string][] = [
      [{ ...base, source_type: 'museum', value: '1890', action: 'assert' }, 'museum', 'Brought in as 1890'],
      [{ ...base, source_type: 'curator', value: '1891', action: 'assert', actor: 'curator:Ana' }, 'curator', 'Set to 1891 by Ana'],
      [{ ...base, source_type: 'derived', layer: 'curator-override', value: '1892', action: 'assert' }, 'curator', 'Set to 1892 by import'],
      [{ ...base, source_type: 'internet', layer: 'wiki_data', value: '1893', action: 'assert' }, 'internet', 'wiki data added 1893'],
      [{ ...base, source_type: 'tool', value: '1894', action: 'assert' }, 'measured', 'Measured as 1894'],
      [{ ...base, source_type: 'museum', value: '1890', action: 'retract' }, 'museum', 'The value was removed'],
      [{ ...base, source_type: 'museum', value: null, action: 'assert' }, 'museum', 'The value was blanked by an expungement on record'],
    ];
    for (const [event, origin, headline] of cases) {
      const row = historyRow(event);
      expect([row.origin, row.headline, row.date]).toEqual([origin, headline, '2026-09-03']);
    }
  });

  it('says where each value came from', () => {
    const work = { source: 'harvard', source_id: '7' };
    // Every value of the record is applied: the curator's own reads as set, never as waiting.
    expect(originSentence('date_text', curator, work)).toBe('Set by the curator');
    expect(originSentence('date_text', { ...curator, actor: null }, work)).toBe('From the curator');
    expect(originSentence('dimensions', { ...curator, origin: 'measured' }, work)).toBe(
      'Measured by the tool from the picture, at its scale',
    );
    expect(sourceSentence('date_text', curator, work)).toBe('Ana (curator), 3 September 2026 — citing Letter of 1891');
    for (const actor of ['curator:curator', 'curator:', 'curator: Curator ']) {
      expect(sourceSentence('date_text', { ...curator, actor }, work)).toBe(
        'The curator, 3 September 2026 — citing Letter of 1891',
      );
    }
  });

  it("names the column of the museum's record the bring-in read, and none where no one column gave the value", () => {
    const work = { source: 'harvard', source_id: '7' };
    const read = (field: string, reference: string | null) =>
      originSentence(field, { ...curator, origin: 'museum', reference }, work);
    const cases: [string, string | null, string][] = [
      ['date_text', 'record:harvard/7#dateText', "From the museum's record, field dateText"],
      ['medium', 'record:harvard/7#medium', "From the museum's record, field medium"],
      ['artist_display', 'record:harvard/7#Maker # 1', "From the museum's record, field Maker # 1"],
      ['medium', 'record:harvard/7#template:{a} on {b}', "From the museum's record"],
      ['medium', 'record:harvard/70#medium', "From the museum's record"],
      ['medium', null, "From the museum's record"],
      ['credit_line', 'record:harvard/7#creditLine', "From the museum's record"],
    ];
    for (const [field, reference, sentence] of cases) expect(read(field, reference), String(reference)).toBe(sentence);
    expect(museumColumn('record:a/b#c', { source: 'a', source_id: null })).toBeNull();
    // Rights no rule decided come from the mapping's default, not from the museum's record.
    const defaulted = { ...curator, origin: 'museum', value: 'unknown', reference: 'record:harvard/7#default' };
    expect(originSentence('rights', defaulted, work)).toBe("The mapping's default, not the museum's record");
    expect(sourceSentence('rights', defaulted, work)).toBe('No rule of the mapping matches this record');
    expect(originSentence('rights', { ...defaulted, reference: 'record:harvard/7#Licence' }, work)).toBe(
      "From the museum's record",
    );
    expect(
      sourceSentence('title', { ...curator, origin: 'museum', reference: 'record:harvard/7#objectTitle' }, work),
    ).toBe("From the museum's record, field objectTitle (Harvard Art Museums, object 7)");
  });

  it('says on a field card that the value in use stays while a correction waits, and gives the picture its size', () => {
    const inUse = { ...curator, origin: 'museum', in_use: true };
    expect(whyWhileWaiting({ field: 'date_text', why: 'x', values: [inUse] })).toBe(
      'The value in use stays until your correction is reviewed and added.',
    );
    expect(whyWhileWaiting({ field: 'date_text', why: 'x', values: [] })).toBe(
      'Nothing is in use yet: your correction waits for review.',
    );
    expect(pictureSize(4000, 3000)).toBe('4,000 × 3,000 pixels');
    for (const [width, height] of [[null, 3000], [4000, undefined], [0, 10]] as const) {
      expect(pictureSize(width, height)).toBeNull();
    }
  });

  it('shows the corrections staged for this work, the latest of each field', () => {
    const work = '11111111-1111-4111-8111-111111111111';
    const status = {
      changes: [
        { seq: 1, change: { op: 'UpsertFact', work_id: work, field: 'medium', value: 'Oil', citation: null } },
        { seq: 2, change: { op: 'UpsertFact', work_id: 'other', field: 'date_text', value: '1700' } },
        { seq: 3, change: { op: 'UpsertFact', work_id: work, field: 'date_text', value: '1888', citation: 'Letter' } },
        { seq: 4, change: { op: 'UpsertFact', work_id: work, field: 'date_text', value: '1889', citation: '' } },
        { seq: 5, change: { op: 'GroupSetItems', group_id: 'g', work_ids_in_order: [work] } },
        { seq: 6, change: { op: 'UpsertFact', work_id: work, field: 'credit_line', value: 'Gift' } },
        { seq: 7, change: { op: 'RemoveFact', work_id: work, field: 'credit_line' } },
      ],
    };
    const staged = stagedCorrections(status, work);
    expect(staged).toEqual([
      { seq: 1, field: 'medium', value: 'Oil', citation: null },
      { seq: 4, field: 'date_text', value: '1889', citation: null },
    ]);
    expect(stagedCorrections({ changes: 'nonsense' }, work)).toEqual([]);
    // The notice follows the screen's field order: the date before the medium.
    expect(waitingNotice([], staged)).toEqual({
      seq: 4,
      field: 'date_text',
      sentence: 'You propose the date 1889. Nothing changes until it is reviewed and added in Review & add.',
    });
    expect(waitingNotice([], [{ ...staged[0]!, citation: 'Catalogue 1902' }])?.sentence).toBe(
      'You propose the medium Oil, citing Catalogue 1902. Nothing changes until it is reviewed and added in Review & add.',
    );
    expect(waitingNotice([], [])).toBeNull();
  });

  it('shows every field, the known ones first, the others by their screen names', () => {
    const view = (field: string): FieldView => ({ field, why: '', values: [] });
    const fields = ['picture_path', 'medium', 'dimensions_text', 'title', 'artist_wikidata', 'zz_note'].map(view);
    expect(shownFields(fields).map((item) => item.label)).toEqual([
      'Title',
      'Medium',
      'Dimensions',
      "Artist's Wikidata number",
      'Picture',
      'Zz note',
    ]);
    const names: [string, string][] = [
      ['artist_display', 'Artist'],
      ['dimensions_text', 'Dimensions'],
      ['picture_path', 'Picture'],
      ['object_number', 'Object number'],
      ['_', '_'],
    ];
    for (const [field, name] of names) expect(fieldName(field)).toBe(name);
  });

  it('names the picture file that was not found, and only then', () => {
    const value = (text: string, in_use: boolean): FactValue => ({
      value: text,
      origin: 'museum',
      reference: null,
      actor: null,
      added_at: '2026-01-01T00:00:00Z',
      layer: 'museum',
      in_use,
    });
    const named = (...values: FactValue[]): FieldView[] => [{ field: 'picture_path', why: '', values }];
    const cases: [boolean | undefined, FieldView[], string | null][] = [
      [false, named(value('old.jpg', false), value('scans/a.jpg', true)), 'The file “scans/a.jpg” was not found in the picture folders.'],
      [true, named(value('scans/a.jpg', true)), null],
      [undefined, named(value('scans/a.jpg', true)), null],
      [false, named(value('old.jpg', false)), null],
      [false, named(value('  ', true)), null],
      [false, [], null],
    ];
    for (const [hasPicture, fields, text] of cases) expect(missingPictureText(hasPicture, fields)).toBe(text);
  });

  it('puts the newest event first by its full time, then by its order', () => {
    const row = (time: string, headline: string) =>
      historyRow({ event_time: time, source_type: 'museum', layer: 'm', value: headline, action: 'assert', actor: 'a', reason: null });
    const rows = [
      row('2026-12-14 09:00:00+00', 'a'),
      row('2026-12-14 17:30:00+00', 'b'),
      row('2026-12-14 17:30:00+00', 'c'),
      row('2026-12-13 23:00:00+00', 'd'),
    ];
    expect(newestFirst(rows).map((item) => item.value)).toEqual(['c', 'b', 'a', 'd']);
  });

  it('names who hid a work', () => {
    const cases: [string | null, string][] = [
      ['curator: Ana ', 'Ana'],
      ['curator:', 'Curator'],
      ['Ana', 'Ana'],
      ['', '—'],
      [null, '—'],
    ];
    for (const [by, shown] of cases) expect(hiddenBy(by)).toBe(shown);
  });
});
