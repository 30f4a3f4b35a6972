import { describe, expect, it } from 'vitest';
import {
  freeRuleNote,
  heldText,
  kindNote,
  kindOfFile,
  mappingFits,
  mappingIdOf,
  mappingOf,
  intakeProgress,
  progressMark,
  savingProblem,
  newWorkingCopy,
  shownRun,
  sourceKeyOf,
  waitsForReview,
  workingCopyOf,
  type ImportRun,
  type Mapping,
} from '../../src/bringin/model';
import {
  actorShown,
  groupConflicts,
  kindsOffered,
  lastingUndoFailure,
  receiptCounts,
  receiptLabel,
  undoable,
  type Conflict,
  type Receipt,
} from '../../src/history/model';
import { elapsedText } from '../../src/shared/UnderWay';
import { acceptAll, press, sourcesOf, undoLast, type Proposal } from '../../src/proposals/model';

const saved: Mapping = {
  format: 'trezzolane.mapping/1',
  id: 'museum',
  source: 'museum',
  name: 'Museum',
  reader: { kind: 'csv', table: null },
  identifier: { template: '{inv}-{part}', trim: true },
  fields: { title: { from: 'Title', trim: true }, artist: { from: 'Maker', empty_as_missing: true } },
  rights: {
    default: 'unknown',
    rules: [
      { when: { column: 'Rights', matches: 'cc0' }, rights: 'cc0' },
      { when: { column: 'PD', equals: 'yes' }, rights: 'public_domain' },
    ],
  },
};

function run(id: string, state: string, started: string, extra: Partial<ImportRun> = {}): ImportRun {
  return {
    id,
    source: 's',
    mapping_id: 'm',
    location: '/x/a.csv',
    state,
    started_at: started,
    finished_at: null,
    rows_read: 0,
    rows_in: 0,
    rows_held: 0,
    set_id: null,
    error: null,
    ...extra,
  };
}

describe('the bring-in setup', () => {
  it('tells a file kind from its name', () => {
    expect(kindOfFile('/a/Objects.JSON')).toBe('jsonl');
    expect(kindOfFile('/a/export.txt')).toBeNull();
    expect(kindOfFile('/a/b.db')).toBe('sqlite');
    expect(kindNote('a.xlsx', 'xlsx', 'csv')).toBe(
      'a.xlsx is an Excel workbook, so it is read as one, not as a spreadsheet file.',
    );
  });

  it('names a new mapping and checks it before saving', () => {
    expect(mappingIdOf('Déjà Vu -- Musée')).toBe('deja-vu-musee');
    expect(sourceKeyOf('deja-vu-musee')).toBe('deja_vu_musee');
    const copy = workingCopyOf(saved);
    expect(savingProblem({ ...copy, base: null, name: '?!' }, [])).toBe(
      'Give the mapping a name that has some letters or digits in it.',
    );
    const named = { ...copy, columns: { ...copy.columns, identifier: 'inv' } };
    expect(savingProblem({ ...named, name: '?!' }, [])).toBeNull();
    expect(savingProblem({ ...named, base: null, name: 'Museum' }, [saved])).toMatch(/^A mapping with that name/);
  });

  it('fits a template identifier only when every column it names is there', () => {
    expect(mappingFits(saved, ['inv', 'part', 'Title'])).toBe(true);
    expect(mappingFits(saved, ['inv', 'Title'])).toBe(false);
    expect(mappingFits(saved, [])).toBe(true);
  });

  it('keeps what the curator did not touch when a saved mapping is saved again', () => {
    const renamed = mappingOf({ ...workingCopyOf(saved), name: 'Museum two' }, 'csv', null);
    expect(renamed.identifier).toEqual(saved.identifier);
    expect(renamed.fields).toEqual({ title: saved.fields!.title, artist_display: saved.fields!.artist });
    expect(renamed.rights).toEqual(saved.rights);
    expect(renamed.id).toBe('museum');

    const cleared = mappingOf({ ...workingCopyOf(saved), rightsColumn: '' }, 'csv', null);
    expect(cleared.rights!.rules).toEqual([saved.rights!.rules![0]]);
  });

  it('writes the licence, the death year with its term and the picture column a release needs', () => {
    const copy = {
      ...newWorkingCopy(),
      name: 'Export',
      columns: { ...newWorkingCopy().columns, identifier: 'Acc', license: 'Licence', picture: 'Picture' },
      rightsColumn: 'Licence',
      rightsValue: 'Public Domain',
    };
    expect(freeRuleNote(copy)).toMatch(/^Public domain needs the creator’s death year: choose its column below\./);
    expect(freeRuleNote({ ...copy, rightsColumn: '' })).toBeNull();
    const dated = { ...copy, deathYearColumn: 'Died', termYears: '80' };
    expect(freeRuleNote(dated)).toBe(
      'Public domain stands only where the creator died more than 80 years ago, by the column “Died”; the other works arrive as “not known”.',
    );
    const made = mappingOf(dated, 'csv', null);
    expect(made.fields).toEqual({ license: { from: 'Licence' } });
    expect(made.picture).toEqual({ from: 'Picture' });
    expect(made.rights).toEqual({
      default: 'unknown',
      rules: [{ when: { column: 'Licence', equals: 'Public Domain' }, rights: 'public_domain' }],
      term_years: 80,
      death_year_from: 'Died',
    });
    expect(mappingOf(copy, 'csv', null).rights!.term_years).toBe(70);
    for (const term of ['49', '151', '7O', '']) {
      expect(savingProblem({ ...dated, termYears: term }, [])).toBe(
        'The term after the death year is a whole number of years from 50 to 150.',
      );
    }
    expect(savingProblem(dated, [])).toBeNull();
    // A saved mapping keeps its death year until the curator changes it.
    const reopened = workingCopyOf(made);
    expect([reopened.deathYearColumn, reopened.termYears]).toEqual(['Died', '80']);
    expect(mappingOf({ ...reopened, deathYearColumn: '' }, 'csv', null).rights!.death_year_from).toBeUndefined();
  });
});

describe('the intake run', () => {
  it('follows the earliest run under way, else the newest waiting for review, else the newest ready one', () => {
    const reading = run('b', 'reading', '2026-12-01T10:05:00Z');
    const paused = run('a', 'paused', '2026-12-01T10:00:00Z');
    const ready = run('c', 'ready', '2026-12-01T09:00:00Z', { set_id: 's' });
    expect(shownRun([reading, paused, ready])?.id).toBe('a');
    expect(shownRun([run('d', 'failed', 'x'), ready])?.id).toBe('c');
    expect(shownRun([])).toBeNull();
    // A newer bring-in applied or discarded does not hide an earlier one still waiting.
    const applied = run('e', 'ready', '2026-12-01T11:00:00Z', { set_id: 't', set_state: 'applied' });
    const waiting = run('f', 'ready', '2026-12-01T08:00:00Z', { set_id: 'u', set_state: 'ready' });
    expect(shownRun([applied, waiting])?.id).toBe('f');
    expect(shownRun([reading, waiting])?.id).toBe('b');
    expect([applied, waiting, ready, reading].map(waitsForReview)).toEqual([false, true, false, false]);
  });

  it('tells the records unchanged since the last applied bring-in from those held with their reason', () => {
    const cases: [Partial<ImportRun>, string][] = [
      [{ rows_held: 68_702, rows_unchanged: 68_702 }, '68,702 unchanged since the last applied bring-in'],
      [{ rows_held: 5, rows_unchanged: 3 }, '3 unchanged since the last applied bring-in · 2 held, each with its reason kept'],
      [{ rows_held: 2, rows_unchanged: 0 }, '2 held, each with its reason kept'],
      [{ rows_held: 0, rows_unchanged: 0 }, '0 held, each with its reason kept'],
      // A run made before the unchanged records were counted.
      [{ rows_held: 7, rows_unchanged: null }, '7 held'],
      [{ rows_held: 7 }, '7 held'],
    ];
    for (const [counts, text] of cases) expect(heldText(run('r', 'ready', 't', counts))).toBe(text);
  });

  it('measures progress against the file, never against the records taken in', () => {
    const reading = (rows: number, offset: number | null, size: number | null) =>
      run('e', 'reading', 'x', { rows_read: rows, rows_in: rows, cursor: offset === null ? null : { offset }, source_bytes: size });
    const first = progressMark(reading(2000, 100_000, 2_500_000), 0);
    // Records read and taken in rise together; the bar follows the bytes.
    expect(intakeProgress(reading(2000, 100_000, 2_500_000), false, null, 0)).toEqual({
      percent: 4,
      line: '2,000 records read',
    });
    expect(intakeProgress(reading(12_000, 600_000, 2_500_000), false, first, 5000)).toEqual({
      percent: 24,
      line: '12,000 records read · 2,000 a second · about 19 sec left',
    });
    // Nothing known of the size: no bar, the count only.
    expect(intakeProgress(reading(12_000, null, null), false, first, 5000)).toEqual({
      percent: null,
      line: '12,000 records read · 2,000 a second',
    });
    expect(intakeProgress(reading(1, 10, 0), false, null, 0).percent).toBeNull();
    // The last byte read is not the end until the run is ready.
    expect(intakeProgress(reading(50_000, 2_500_000, 2_500_000), false, null, 0).percent).toBe(99);
    expect(intakeProgress(run('e', 'ready', 'x', { rows_read: 40, rows_in: 40 }), false, null, 0)).toEqual({
      percent: 100,
      line: '40 records read',
    });
    expect(intakeProgress(run('e', 'paused', 'x', { rows_read: 1, rows_in: 1 }), false, first, 9000).line).toBe('1 record read');
  });
});

describe('the History list', () => {
  it('offers the kinds of change the list holds', () => {
    expect(kindsOffered([{ kind: 'import' }, { kind: 'hide' }, { kind: 'import' }, { kind: 'odd_kind' }, { kind: '' }])).toEqual([
      { kind: 'import', name: 'Bring-ins' },
      { kind: 'hide', name: 'Works hidden' },
      { kind: 'odd_kind', name: 'Odd kind' },
    ]);
  });

  const receipt = (extra: Partial<Receipt>): Receipt => ({
    receipt: 'set-1',
    kind: 'set',
    label: null,
    actor: 'a',
    applied_at: '',
    works_added: 0,
    works_withdrawn: 0,
    facts_written: 0,
    facts_removed: 0,
    elapsed_ms: 0,
    undone_at: null,
    ...extra,
  });

  it.each([
    [receipt({}), true],
    [receipt({ kind: 'changes', receipt: '12' }), true],
    [receipt({ undone_at: '2026-01-01' }), false],
    [receipt({ receipt: 'undo-set-1', label: 'undo of set-1' }), false],
    [receipt({ receipt: 'rollback-snap-1', label: 'Changes from Review & add' }), false],
    [receipt({ kind: 'refusal', receipt: 'refusal-1' }), false],
    [receipt({ kind: 'hide' }), false],
  ])('offers Undo only where an undo can happen %#', (row, offered) => expect(undoable(row)).toBe(offered));

  it('never asks to try again an undo that always fails', () => {
    expect(lastingUndoFailure('database error: receipt set-1 has already been undone', 'change')).toBe(
      'This change was already undone. Nothing was changed.',
    );
    expect(
      lastingUndoFailure(new Error('database error: receipt undo-set-1 records an undo, which cannot itself be undone'), 'run'),
    ).toBe('An undo cannot itself be undone. Nothing was changed.');
    expect(lastingUndoFailure('database error: no receipt set-9', 'run')).toBe(
      'This run is no longer in the library. Nothing was changed.',
    );
    expect(lastingUndoFailure('database error: connection lost', 'change')).toBeNull();
  });

  it('counts the time of a long apply in minutes and seconds', () => {
    expect(elapsedText(0)).toBe('0:00');
    expect(elapsedText(7_900)).toBe('0:07');
    expect(elapsedText(760_000)).toBe('12:40');
    expect(elapsedText(3_725_000)).toBe('1:02:05');
  });

  it('reads actors and counts', () => {
    expect(actorShown('curator:')).toBe('Curator');
    expect(actorShown('curator:Ana Ruiz')).toBe('Ana Ruiz');
    expect(actorShown('system')).toBe('system');
    expect(receiptCounts(receipt({ kind: 'changes' }))).toBe('no work or fact changed');
    expect(receiptCounts(receipt({ works_added: 3 }))).toBe('3 works in · 0 removed');
    expect(receiptCounts(receipt({ kind: 'hide', facts_written: 4 }))).toBe('1 work');
    // A change of collections or release files says what it did there.
    expect(receiptCounts(receipt({ kind: 'changes', did: ['“Painters” withdrawn from the Website'] }))).toBe(
      '“Painters” withdrawn from the Website',
    );
    expect(receiptCounts(receipt({ kind: 'changes', facts_written: 2, did: ['collection “Painters” made'] }))).toBe(
      '2 facts written · collection “Painters” made',
    );
  });

  it('groups what stands in an undo’s way by the change, collection or place that made it', () => {
    const later = receipt({ receipt: 'p-2', kind: 'changes', label: 'Changes from Review & add', applied_at: '2026-12-14T13:40:00Z' });
    const conflicts: Conflict[] = [];
    for (let n = 0; n < 340; n += 1) {
      conflicts.push({ work_id: 'w' + n, title: 'Study ' + n, field: 'dimensions_text', kind: 'changed_later', by: 'p-2' });
    }
    conflicts.push(
      { work_id: 'w1', title: 'Study 1', field: 'title', kind: 'changed_later', by: 'p-2' },
      { work_id: 'w7', title: null, field: 'medium', kind: 'changed_later', by: 'p-gone' },
      { work_id: 'w1', title: 'Study 1', field: null, kind: 'in_collection', by: 'Painters' },
      { work_id: 'w1', title: 'Study 1', field: null, kind: 'sent', by: 'apple_tv' },
    );
    const groups = groupConflicts(conflicts, [later], 'this change');
    expect(groups.map((group) => [group.heading.replace(/, applied .*/, ', applied …'), group.sentence, group.works])).toEqual([
      ['Changes from Review & add, applied …', 'changed Dimensions of 340 works, Title of 1 work again', 340],
      ['A later change', 'changed Medium of 1 work again', 1],
      ['The collection “Painters”', 'holds 1 work that this change added', 1],
      ['Release file for Apple TV app', '1 work written into it since this change', 1],
    ]);
    expect(groups[0]!.titles.slice(0, 2)).toEqual(['“Study 0”', '“Study 1”']);
    expect(groups[1]!.titles).toEqual(['Untitled']);
  });

  it('tells each live collection an undo would strand once, with every place it is live at', () => {
    const groups = groupConflicts(
      [
        { work_id: 'g1', title: 'Mezzotints', field: null, kind: 'live', by: 'apple_tv' },
        { work_id: 'g1', title: 'Mezzotints', field: null, kind: 'live', by: 'website' },
        { work_id: 'g2', title: 'Etchings', field: null, kind: 'live', by: 'guides' },
      ],
      [],
      'this change',
    );
    expect(groups.map((group) => [group.heading, group.sentence, group.titles])).toEqual([
      ['The collection “Mezzotints”', 'is live on the Apple TV app and the Website; withdraw it there before undoing this change', []],
      ['The collection “Etchings”', 'is live on Guides; withdraw it there before undoing this change', []],
    ]);
  });

  it('names the change an undo took back instead of its id', () => {
    const applied = receipt({ receipt: 'set-c6e5', label: 'TMS objects, from works.csv', applied_at: '2026-12-14T13:40:00Z' });
    const undoLabel = receiptLabel('undo of set-c6e5', [applied]) ?? '';
    expect(undoLabel).toMatch(/^Undo of “TMS objects, from works\.csv”, applied .*2026/);
    expect(undoLabel).not.toContain('set-c6e5');
    expect(receiptLabel('undo of set-gone', [applied])).toBe('Undo of an earlier change');
    expect(receiptLabel(' Staged changes ')).toBe('Changes from Review & add');
    expect(receiptLabel('TMS objects')).toBe('TMS objects');
  });
});

describe('the proposals review', () => {
  const proposal = (id: string, source: string): Proposal => ({
    id,
    workId: 'w',
    image: '',
    title: 't',
    before: null,
    after: 'x',
    source,
  });

  it('makes one source of forms equal after trimming and lower-casing', () => {
    expect(
      sourcesOf(
        [
          { source: 'wiki', count: 4 },
          { source: 'catalogue', count: 3 },
          { source: 'Catalogue ', count: 2 },
        ],
        [],
      ),
    ).toEqual([
      { key: 'catalogue', label: 'catalogue', count: 5 },
      { key: 'wiki', label: 'wiki', count: 4 },
    ]);
  });

  it('undoes accepts newest first and never a rejection', () => {
    const proposals = [proposal('1', 'a'), proposal('2', 'a'), proposal('3', 'a'), proposal('4', 'b')];
    let state = press({}, [], '1', 'accepted');
    state = press(state.decisions, state.history, '4', 'rejected');
    state = acceptAll(state.decisions, state.history, proposals, 'a');
    expect(state.decisions).toEqual({ '1': 'accepted', '2': 'accepted', '3': 'accepted', '4': 'rejected' });
    state = undoLast(state.decisions, state.history);
    expect(state.decisions).toEqual({ '1': 'accepted', '4': 'rejected' });
    state = undoLast(state.decisions, state.history);
    expect(state.decisions).toEqual({ '4': 'rejected' });
    // Pressing the mark in force clears it.
    expect(press({ '4': 'rejected' }, [], '4', 'rejected').decisions).toEqual({});
  });
});
