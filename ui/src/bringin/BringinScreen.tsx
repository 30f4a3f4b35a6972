import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';
import { shownSentence } from '../client/sentences';
import type { ScreenProps } from '../root/screens';
import { AlertLine } from '../shared/fields';
import { countWithNoun, grouped } from '../shared/format';
import { useLoad } from '../shared/load';
import { EmptyState, ErrorState } from '../shared/StateBoxes';
import { ReviewView, StepList } from './ReviewView';
import type { Settings } from '../settings/model';
import {
  bringInTitle,
  freeRuleNote,
  fileKinds,
  fileName,
  folderOf,
  hasTables,
  kindOfFile,
  kindNote,
  mappingFits,
  mappingOf,
  newWorkingCopy,
  savingProblem,
  targets,
  underWay,
  waitsForReview,
  workingCopyOf,
  type ImportRun,
  type Mapping,
  type ReaderKind,
  type WorkingCopy,
} from './model';

interface Shape {
  columns: string[];
  sample: Record<string, unknown>[];
  rows_estimate: number | null;
  tables?: string[];
}

interface PreviewRecord {
  raw: unknown;
  work: Record<string, unknown>;
  rights: string;
  held_reason: string | null;
  rights_reason?: string;
  sendable?: boolean;
  // The origin the bring-in stamps on the record's facts, up to the column; null when it is held.
  origin?: string | null;
}

type Loaded<T> = { state: 'idle' } | { state: 'loading' } | { state: 'failed'; sentence: string } | { state: 'ready'; value: T };

const emptyShape: Shape = { columns: [], sample: [], rows_estimate: null };

const tryAgain = (sentence: string, failure: unknown) => shownSentence(sentence + ' You can try again.', failure);

function text(value: unknown): string {
  if (value === null || value === undefined) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// Where a museum's records enter the library: the source, its columns matched in a saved mapping,
// a preview of the records as they would arrive, then the intake run and its review.
export function BringinScreen(props: ScreenProps) {
  const [view, setView] = useState<'opening' | 'setup' | 'review'>('opening');
  // Whether the run the review follows was started here (then it is no obstacle to itself).
  const [startedHere, setStartedHere] = useState(false);
  const [runs, setRuns] = useState<ImportRun[]>([]);
  const [kind, setKind] = useState<ReaderKind>('csv');
  const [location, setLocation] = useState('');
  const [table, setTable] = useState<string | null>(null);
  const [shape, setShape] = useState<Loaded<Shape>>({ state: 'idle' });
  const [databases, setDatabases] = useState<Loaded<string[]>>({ state: 'idle' });
  const [saved, setSaved] = useState<Mapping[]>([]);
  const [selected, setSelected] = useState('__new__');
  const pickedByHand = useRef(false);
  const [mapping, setMapping] = useState<Loaded<Mapping>>({ state: 'idle' });
  const [copy, setCopy] = useState<WorkingCopy>(newWorkingCopy);
  const [dirty, setDirty] = useState(false);
  // How many edits the working copy has had, so a reading of the source can tell whether the curator
  // typed while it waited.
  const edits = useRef(0);
  const [mappingNotice, setMappingNotice] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [preview, setPreview] = useState<Loaded<PreviewRecord[]>>({ state: 'idle' });
  const [windowStart, setWindowStart] = useState(0);
  const [note, setNote] = useState<string | null>(null);
  const [setupError, setSetupError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [reading, setReading] = useState(0);
  const [pictureRoots, setPictureRoots] = useState<string[]>([]);
  const [pictureNotice, setPictureNotice] = useState<string | null>(null);

  const database = kind === 'postgres';
  const shapeValue = shape.state === 'ready' ? shape.value : null;
  const tableInForce = table ?? shapeValue?.tables?.[0] ?? null;
  const loadedMapping = mapping.state === 'ready' ? mapping.value : null;

  useLoad(() => call<Settings>('settings_get'), [], {
    onAnswer: (settings) => setPictureRoots(settings.pictures?.roots ?? []),
    onFailure: () => setPictureRoots([]),
  });

  // The folder the picture column's file names are found in: one of the picture folders of the
  // settings, where the thumbnails of the Library screen are made from.
  const choosePictureFolder = async () => {
    setPictureNotice(null);
    try {
      const chosen = await call<string | null>('folder_pick', { prompt: 'Choose the folder that holds the pictures' });
      if (typeof chosen !== 'string' || chosen === '') return;
      const settings = await call<Settings>('settings_get');
      const roots = settings.pictures?.roots ?? [];
      if (roots.includes(chosen)) {
        setPictureNotice('Pictures are already looked for in ' + chosen + '.');
        return;
      }
      const saved = await call<Settings>('settings_set', {
        patch: { pictures: { roots: [...roots, chosen], thumbs: settings.pictures?.thumbs ?? null } },
      });
      setPictureRoots(saved.pictures?.roots ?? []);
      setPictureNotice('Pictures are now looked for in ' + chosen + '.');
    } catch (failure) {
      setPictureNotice(shownSentence('The picture folder could not be kept. Try again.', failure));
    }
  };

  useLoad(() => call<ImportRun[]>('import_runs'), [], {
    onAnswer: (list) => {
      setRuns(list);
      // A bring-in under way, or read whole and waiting for review, is what the screen shows until
      // it is finished: applied, discarded or ended.
      setView(list.some(underWay) || list.some(waitsForReview) ? 'review' : 'setup');
    },
    onFailure: (failure) => {
      setSetupError(tryAgain('Could not check whether a bring-in is already under way.', failure));
      setView('setup');
    },
  });

  const runPreview = useCallback(
    async (loaded: Mapping, tableName: string | null, at: string) => {
      setPreview({ state: 'loading' });
      const reader = hasTables(kind) ? { ...loaded.reader, kind, table: tableName } : loaded.reader;
      try {
        const records = await call<PreviewRecord[]>('import_preview', { mapping: { ...loaded, reader }, location: at });
        setPreview({ state: 'ready', value: records });
      } catch (failure) {
        setPreview({ state: 'failed', sentence: tryAgain('Could not load the preview.', failure) });
      }
    },
    [kind],
  );

  const loadMapping = useCallback(
    async (id: string, tableName: string | null, sentence: string) => {
      setMapping({ state: 'loading' });
      try {
        const got = await call<Mapping>('mapping_get', { id });
        setMapping({ state: 'ready', value: got });
        setCopy(workingCopyOf(got));
        setDirty(false);
        setSelected(got.id);
        await runPreview(got, tableName, location);
      } catch (failure) {
        setMapping({ state: 'failed', sentence: tryAgain(sentence, failure) });
      }
    },
    [runPreview, location],
  );

  // Reading the source whenever it, its kind or its table changes.
  useEffect(() => {
    if (view !== 'setup') return;
    if (location === '') {
      setShape({ state: 'ready', value: emptyShape });
      setMapping({ state: 'idle' });
      setPreview({ state: 'idle' });
      return;
    }
    let live = true;
    const editsBefore = edits.current;
    void (async () => {
      setSetupError(null);
      setShape({ state: 'loading' });
      setMapping({ state: 'loading' });
      setPreview({ state: 'loading' });
      let columns: string[] | null = null;
      let firstTable: string | null = table;
      try {
        const args: Record<string, unknown> = { readerKind: kind, location };
        if (table !== null) args.table = table;
        const read = await call<Shape>('import_inspect', args);
        if (!live) return;
        setShape({ state: 'ready', value: read });
        columns = read.columns;
        firstTable = table ?? read.tables?.[0] ?? null;
      } catch (failure) {
        if (!live) return;
        setShape({ state: 'failed', sentence: tryAgain('Could not read the file shape.', failure) });
      }
      let list: Mapping[];
      try {
        list = await call<Mapping[]>('mapping_list');
      } catch (failure) {
        if (live) setMapping({ state: 'failed', sentence: tryAgain('Could not load the saved mapping.', failure) });
        return;
      }
      if (!live) return;
      setSaved(list);
      // What the curator typed while the source and the saved mappings were read is kept: no saved
      // mapping and no new blank copy replaces it. Saving it loads it and previews it.
      if (edits.current !== editsBefore) {
        setMapping({ state: 'idle' });
        setPreview({ state: 'idle' });
        return;
      }
      const keep = list.find(
        (item) => item.id === selected && (pickedByHand.current || mappingFits(item, columns)),
      );
      const chosen = keep ?? list.find((item) => mappingFits(item, columns));
      if (chosen === undefined) {
        setMapping({ state: 'idle' });
        setCopy(newWorkingCopy());
        setDirty(false);
        setSelected('__new__');
        setPreview({ state: 'idle' });
        return;
      }
      await loadMapping(chosen.id, firstTable, 'Could not load the saved mapping.');
    })();
    return () => {
      live = false;
    };
    // The selected mapping and the loader are read as they stand when the source changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view, location, kind, table, reading]);

  const chooseFile = async () => {
    setSetupError(null);
    let picked: string | null;
    try {
      picked = await call<string | null>('file_pick', { prompt: 'Choose the file to bring in' });
    } catch (failure) {
      setSetupError(tryAgain('Could not open the file chooser.', failure));
      return;
    }
    if (picked === null || picked === '') return;
    const fileKind = kindOfFile(picked);
    if (fileKind === null) {
      setSetupError(
        'That kind of file cannot be brought in. Choose a spreadsheet, an Excel workbook, a data file, an XML export or a database file.',
      );
      return;
    }
    setNote(kindNote(fileName(picked), fileKind, kind === 'postgres' ? 'csv' : kind));
    setTable(null);
    pickedByHand.current = false;
    setKind(fileKind);
    setLocation(picked);
    setWindowStart(0);
  };

  const enterDatabase = async () => {
    setSetupError(null);
    setTable(null);
    setLocation('');
    pickedByHand.current = false;
    setKind('postgres');
    setWindowStart(0);
    setDatabases({ state: 'loading' });
    try {
      setDatabases({ state: 'ready', value: await call<string[]>('museum_databases') });
    } catch (failure) {
      setDatabases({
        state: 'failed',
        sentence: shownSentence('Could not look for databases on this computer. You can try again.', failure),
      });
    }
  };

  const chooseKind = (next: ReaderKind) => {
    if (database) {
      setLocation('');
      setDatabases({ state: 'idle' });
    }
    setKind(next);
    setNote(null);
    setTable(null);
  };

  const chooseMapping = async (id: string) => {
    setMappingNotice(null);
    pickedByHand.current = true;
    if (id === '__new__') {
      setSelected('__new__');
      setCopy(newWorkingCopy());
      setDirty(false);
      setMapping({ state: 'idle' });
      setPreview({ state: 'idle' });
      return;
    }
    await loadMapping(id, tableInForce, 'Could not load that mapping.');
  };

  const edit = (change: Partial<WorkingCopy>) => {
    edits.current += 1;
    setCopy((current) => ({ ...current, ...change }));
    setDirty(true);
    setMappingNotice(null);
  };

  const save = async () => {
    setMappingNotice(null);
    const problem = savingProblem(copy, saved);
    if (problem !== null) {
      setMappingNotice(problem);
      return;
    }
    const built = mappingOf(copy, kind, tableInForce);
    setSaving(true);
    try {
      await call('mapping_save', { mapping: built });
      setSaved((list) => [...list.filter((item) => item.id !== built.id), built]);
      setMapping({ state: 'ready', value: built });
      setCopy(workingCopyOf(built));
      setDirty(false);
      setSelected(built.id);
      setMappingNotice('Saved. The preview now uses “' + (built.name ?? '') + '”.');
      await runPreview(built, tableInForce, location);
    } catch (failure) {
      setMappingNotice(tryAgain('Could not save the mapping.', failure));
    } finally {
      setSaving(false);
    }
  };

  const records = preview.state === 'ready' ? preview.value : [];
  const sendable = records.filter((record) => record.sendable === true).length;
  const estimate = shapeValue?.rows_estimate ?? null;
  const canStart =
    location !== '' &&
    shape.state === 'ready' &&
    loadedMapping !== null &&
    preview.state === 'ready' &&
    !dirty &&
    !runs.some(underWay) &&
    !runs.some(waitsForReview) &&
    !starting;

  const start = async () => {
    if (!canStart || loadedMapping === null) return;
    setStarting(true);
    setSetupError(null);
    try {
      await call('import_start', {
        mappingId: loadedMapping.id,
        location,
        readerKind: hasTables(kind) ? kind : null,
        table: hasTables(kind) ? tableInForce : null,
      });
      setStartedHere(true);
      setView('review');
    } catch (failure) {
      setSetupError(tryAgain('Could not start the intake.', failure));
    } finally {
      setStarting(false);
    }
  };

  if (view === 'opening') {
    return (
      <div class="bringin">
        <header class="bringin-head">
          <p class="eyebrow">Import</p>
          <h1 class="title-1">Bring in the museum's records</h1>
        </header>
        <p class="loading" role="status">
          Looking for a bring-in already under way…
        </p>
      </div>
    );
  }
  if (view === 'review') {
    return (
      <ReviewView
        initialRuns={runs}
        onSetup={(next) => {
          setRuns(next);
          setStartedHere(false);
          setView('setup');
        }}
        onRuns={setRuns}
        librariesChanged={props.librariesChanged}
        startedHere={startedHere}
      />
    );
  }

  const sampleRecord = shapeValue === null ? null : (shapeValue.sample[1] ?? (shapeValue.sample.length === 1 ? shapeValue.sample[0] : null)) ?? null;
  const columns = shapeValue?.columns ?? [];
  const shapeRead = location !== '' && shape.state === 'ready';
  const steps: ('done' | 'current' | 'todo')[] = [
    shapeRead ? 'done' : 'current',
    loadedMapping === null ? 'todo' : records.length > 0 ? 'done' : 'current',
    records.length > 0 ? 'current' : 'todo',
    'todo',
  ];
  const columnOptions = (chosen: string) => [
    ...columns.map((column) => (
      <option key={column} value={column}>
        {column}
      </option>
    )),
    chosen !== '' && !columns.includes(chosen) ? (
      <option key={'missing ' + chosen} value={chosen}>
        {chosen + ' (not in this file)'}
      </option>
    ) : null,
  ];
  const shownRecords = records.slice(windowStart, windowStart + 15);
  const traced = records.filter((record) => text(record.work.source_id) !== '').length;

  return (
    <div class="bringin">
      <header class="bringin-head">
        <p class="eyebrow">Import</p>
        <h1 class="title-1">{bringInTitle(loadedMapping)}</h1>
        <p class="muted">Your file or database stays as it is. We read it, map it, and keep where every fact came from.</p>
        <StepList estimate={estimate} steps={steps} />
      </header>
      {location === '' && !database && (
        <EmptyState
          compact
          title="No file to bring in yet"
          message="Choose the file that holds the museum's records to begin, or a museum database on this computer below. Nothing is written until you review it."
          action="Choose the file…"
          onAction={() => void chooseFile()}
        />
      )}
      <AlertLine text={setupError} />
      <div class="bringin-columns">
        <div class="bringin-main">
          <section class="card" aria-label="1 · Where the data lives">
            <h2 class="title-3">1 · Where the data lives</h2>
            <div class="chips">
              {(location !== '' || database) && (
                <button type="button" class="button secondary" onClick={() => void chooseFile()}>
                  Choose the file…
                </button>
              )}
              <button
                type="button"
                class="button secondary"
                aria-pressed={database}
                onClick={() => void enterDatabase()}
              >
                Museum database on this computer
              </button>
              {location !== '' &&
                (database ? (
                  <span>
                    <b>{location}</b> on this computer
                  </span>
                ) : (
                  <span>
                    <b>{fileName(location)}</b>
                    {' in ' + folderOf(location)}
                  </span>
                ))}
            </div>
            <fieldset class="kinds">
              <legend>Kind of file</legend>
              {fileKinds.map((item) => (
                <label key={item.kind}>
                  <input
                    type="radio"
                    name="bringin-kind"
                    checked={kind === item.kind}
                    onChange={() => chooseKind(item.kind)}
                  />
                  {item.label}
                </label>
              ))}
            </fieldset>
            {note !== null && location !== '' && !database && <p class="muted">{note}</p>}
            {database && databases.state === 'loading' && <p class="loading">Looking for databases on this computer…</p>}
            {database && databases.state === 'failed' && <AlertLine text={databases.sentence} />}
            {database &&
              databases.state === 'ready' &&
              (databases.value.length === 0 ? (
                <p class="muted">
                  No museum database was found on this computer. A museum's database must be on the database server this app
                  uses.
                </p>
              ) : (
                <label class="field">
                  <span>Database</span>
                  <select
                    value={location}
                    onChange={(event) => {
                      setTable(null);
                      setWindowStart(0);
                      setLocation((event.currentTarget as HTMLSelectElement).value);
                    }}
                  >
                    <option value="">Choose a database…</option>
                    {databases.value.map((name) => (
                      <option key={name} value={name}>
                        {name}
                      </option>
                    ))}
                  </select>
                </label>
              ))}
            {hasTables(kind) && (shapeValue?.tables?.length ?? 0) > 0 && (
              <label class="field">
                <span>{kind === 'xlsx' ? 'Sheet' : 'Table'}</span>
                <select
                  value={tableInForce ?? ''}
                  onChange={(event) => {
                    setTable((event.currentTarget as HTMLSelectElement).value);
                    setWindowStart(0);
                  }}
                >
                  {shapeValue!.tables!.map((name) => (
                    <option key={name} value={name}>
                      {name}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {shape.state === 'loading' && <p class="loading">Reading the file shape…</p>}
            {shape.state === 'failed' && (
              <ErrorState
                title="The file could not be read"
                detail={shape.sentence}
                onRetry={() => setReading((n) => n + 1)}
              />
            )}
            {shape.state === 'ready' && location !== '' && (
              <p class="muted shape-line">
                {(estimate === null ? '—' : grouped(estimate)) +
                  ' rows · ' +
                  grouped(columns.length) +
                  ' columns · read only — the reader never writes to the source.'}
              </p>
            )}
            {shape.state === 'ready' && location === '' && !database && <p class="muted">No file chosen yet.</p>}
          </section>

          <section class="card" aria-label="2 · Match the columns">
            <h2 class="title-3">2 · Match the columns</h2>
            {mapping.state === 'loading' && <p class="loading">Loading the saved mapping…</p>}
            {mapping.state === 'failed' && <AlertLine text={mapping.sentence} />}
            {location === '' ? (
              <p class="muted">
                {database ? 'Choose a database and a table to match its columns.' : 'Choose a file to match its columns.'}
              </p>
            ) : (
              <div class="mapping-editor">
                <label class="field">
                  <span>Mapping to change</span>
                  <select
                    aria-label="Choose a saved mapping to change, or start a new one"
                    value={selected}
                    onChange={(event) => void chooseMapping((event.currentTarget as HTMLSelectElement).value)}
                  >
                    {saved.map((item) => (
                      <option key={item.id} value={item.id}>
                        {item.name ?? item.id}
                      </option>
                    ))}
                    <option value="__new__">Start a new mapping</option>
                  </select>
                </label>
                <label class="field">
                  <span>Name of this mapping</span>
                  <input
                    type="text"
                    value={copy.name}
                    placeholder="For example: Our collection database"
                    onInput={(event) => edit({ name: (event.currentTarget as HTMLInputElement).value })}
                  />
                </label>
                <table class="mapping-table">
                  <thead>
                    <tr>
                      <th>Becomes</th>
                      <th aria-hidden="true" />
                      <th>Their column</th>
                      <th>Sample</th>
                    </tr>
                  </thead>
                  <tbody>
                    {targets.map((target) => {
                      const chosen = copy.columns[target.name] ?? '';
                      const sample = chosen === '' || sampleRecord === null ? '' : text(sampleRecord[chosen]);
                      return (
                        <tr key={target.name}>
                          <td>{target.label + (target.name === 'identifier' ? ' (required)' : '')}</td>
                          <td aria-hidden="true">←</td>
                          <td>
                            <select
                              aria-label={'Column for ' + target.label}
                              value={chosen}
                              onChange={(event) =>
                                edit({
                                  columns: { ...copy.columns, [target.name]: (event.currentTarget as HTMLSelectElement).value },
                                })
                              }
                            >
                              <option value="">{target.name === 'identifier' ? 'Choose a column…' : '— not brought in'}</option>
                              {columnOptions(chosen)}
                            </select>
                          </td>
                          <td class="mono">{sample === '' ? '—' : sample}</td>
                        </tr>
                      );
                    })}
                    <tr>
                      <td>Public domain when</td>
                      <td aria-hidden="true">←</td>
                      <td>
                        <select
                          aria-label="Column that says whether a work is public domain"
                          value={copy.rightsColumn}
                          onChange={(event) => edit({ rightsColumn: (event.currentTarget as HTMLSelectElement).value })}
                        >
                          <option value="">— no rights column</option>
                          {columnOptions(copy.rightsColumn)}
                        </select>
                      </td>
                      <td>
                        {copy.rightsColumn !== '' ? (
                          <>
                            {'equals '}
                            <input
                              type="text"
                              aria-label="The value that means public domain"
                              placeholder="For example: True"
                              value={copy.rightsValue}
                              onInput={(event) => edit({ rightsValue: (event.currentTarget as HTMLInputElement).value })}
                            />
                          </>
                        ) : (
                          'Without it every work is held back until you say otherwise.'
                        )}
                      </td>
                    </tr>
                    <tr>
                      <td>Creator’s death year</td>
                      <td aria-hidden="true">←</td>
                      <td>
                        <select
                          aria-label="Column of the creator's death year"
                          value={copy.deathYearColumn}
                          onChange={(event) => edit({ deathYearColumn: (event.currentTarget as HTMLSelectElement).value })}
                        >
                          <option value="">— no death year</option>
                          {columnOptions(copy.deathYearColumn)}
                        </select>
                      </td>
                      <td>
                        {'free once '}
                        <input
                          type="text"
                          size={4}
                          aria-label="Years after the creator's death"
                          value={copy.termYears}
                          onInput={(event) => edit({ termYears: (event.currentTarget as HTMLInputElement).value })}
                        />
                        {' years have passed'}
                      </td>
                    </tr>
                    <tr>
                      <td>Picture folder</td>
                      <td aria-hidden="true">←</td>
                      <td>
                        <button type="button" class="button secondary" onClick={() => void choosePictureFolder()}>
                          Choose the picture folder…
                        </button>
                      </td>
                      <td class="mono">
                        {pictureRoots.length === 0 ? 'No picture folder yet' : pictureRoots.join(' · ')}
                      </td>
                    </tr>
                  </tbody>
                </table>
                {freeRuleNote(copy) !== null && <p class="footnote free-rule-note">{freeRuleNote(copy)}</p>}
                <p class="footnote muted">
                  The picture file name column names each work’s picture inside a picture folder.
                </p>
                {pictureNotice !== null && (
                  <p class="status-line" role="status">
                    {pictureNotice}
                  </p>
                )}
                {mappingNotice !== null && (
                  <p class="status-line" role="status">
                    {mappingNotice}
                  </p>
                )}
                <div class="chips">
                  <button type="button" class="button" disabled={saving} onClick={() => void save()}>
                    Save this mapping
                  </button>
                  <span class="muted">{dirty || selected === '__new__' ? 'not saved yet' : 'kept for next time'}</span>
                </div>
              </div>
            )}
          </section>

          <section class="card" aria-label="Preview">
            <h2 class="title-3">Preview — 50 records exactly as they would arrive</h2>
            {preview.state === 'loading' && <p class="loading">Loading the preview…</p>}
            {preview.state === 'failed' && <AlertLine text={preview.sentence} />}
            {preview.state !== 'loading' && preview.state !== 'failed' && records.length === 0 && (
              <p class="muted">No preview until a file is chosen and its columns are matched and saved.</p>
            )}
            {records.length > 0 && (
              <>
                <div class="preview-scroll">
                  <table class="preview-table">
                    <thead>
                      <tr>
                        <th>row</th>
                        <th>Source identifier</th>
                        <th>Title</th>
                        <th>Artist</th>
                        <th>Rights that will stand</th>
                      </tr>
                    </thead>
                    <tbody>
                      {shownRecords.map((record, index) => (
                        <tr key={windowStart + index}>
                          <td class="mono">{windowStart + index + 1}</td>
                          <td class="mono">{text(record.work.source_id)}</td>
                          <td>{text(record.work.title) || 'Untitled'}</td>
                          <td>{text(record.work.artist_display) || text(record.work.artist) || 'Unknown'}</td>
                          <td>
                            <RightsCell record={record} />
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </div>
                <div class="chips">
                  <span class="muted">
                    {'Rows ' +
                      (windowStart + 1) +
                      '–' +
                      Math.min(windowStart + 15, records.length) +
                      ' of ' +
                      records.length +
                      ' previewed' +
                      (estimate === null ? '' : ' · ' + grouped(estimate) + ' rows in the file')}
                  </span>
                  <span class="headline">
                    {sendable + ' of ' + records.length + ' previewed rows can go into a release file as they arrive'}
                  </span>
                  <button
                    type="button"
                    class="button secondary"
                    disabled={windowStart === 0}
                    onClick={() => setWindowStart(Math.max(0, windowStart - 15))}
                  >
                    Earlier rows
                  </button>
                  <button
                    type="button"
                    class="button secondary"
                    disabled={windowStart + 15 >= records.length}
                    onClick={() => setWindowStart(Math.max(0, Math.min(windowStart + 15, records.length - 15)))}
                  >
                    Later rows
                  </button>
                </div>
              </>
            )}
          </section>
        </div>
        <aside class="bringin-side card" aria-label="Sample works and source check">
          <p class="headline">The mapping reads your real works</p>
          {records.length === 0 ? (
            <p class="muted">Sample works appear once a file and mapping are ready.</p>
          ) : (
            records.slice(1, 3).map((record, index) => (
              <figure key={index} class="sample-work">
                <div class="thumb-placeholder">no picture in the preview</div>
                <figcaption>
                  <b>{text(record.work.title) || 'Untitled'}</b>
                  <span class="muted">{text(record.work.artist_display) || text(record.work.artist) || 'Unknown'}</span>
                </figcaption>
              </figure>
            ))
          )}
          {records.length > 0 && (
            <div class="source-check">
              <p>{'Check · ' + countWithNoun(records.length, 'work')}</p>
              <p>
                <span class={traced === records.length ? 'origin-dot museum' : 'origin-dot curator'} aria-hidden="true" />
                {traced + ' of ' + records.length + " can be traced back to the museum's record"}
              </p>
              <p>
                {'Every field points to '}
                <code>{records[0]!.origin || 'record:' + (loadedMapping?.source || 'source') + '/—'}</code>
                {' so nothing is ever without a source.'}
              </p>
            </div>
          )}
        </aside>
      </div>
      <div class="bringin-foot">
        <span class="muted">Nothing changes in your library until step 4</span>
        <button type="button" class="button" disabled={!canStart} onClick={() => void start()}>
          {estimate === null
            ? 'Bring in all records…'
            : 'Bring in all ' + grouped(estimate) + (estimate === 1 ? ' record' : ' records') + '…'}
        </button>
      </div>
    </div>
  );
}

function RightsCell({ record }: { record: PreviewRecord }) {
  if (record.held_reason !== null && record.held_reason !== '') {
    return (
      <>
        <span class="badge orange">held</span> {record.held_reason}
      </>
    );
  }
  const words: Record<string, string> = {
    public_domain: 'public domain',
    cc0: 'CC0',
    attribution: 'attribution required',
    restricted: 'restricted',
  };
  // Rights that no rule of the mapping set from the record's columns (a file with no rights column,
  // or a row no rule matches) come from the mapping's default, not from the museum's record.
  const fromDefault = (record.rights_reason ?? '').startsWith('No rule matches');
  return (
    <>
      <span class={record.sendable === true ? 'badge green' : 'badge outlined'}>
        <span class={fromDefault ? 'origin-dot' : 'origin-dot museum'} aria-hidden="true" />
        {(words[record.rights] ?? 'not known') + (fromDefault ? ', the mapping’s default' : ', from the museum’s own record')}
      </span>
      {record.rights_reason !== undefined && record.rights_reason !== '' && (
        <span class="footnote rights-reason">{' ' + record.rights_reason}</span>
      )}
    </>
  );
}
