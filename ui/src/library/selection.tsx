import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';
import { AlertLine, TextField } from '../shared/fields';
import { useKept } from '../root/kept';
import type { CatalogFilter, KeptSlot, ScreenProps } from '../root/screens';
import { boldWordLabel, confirmationMatches, TypedConfirmation } from '../shared/confirm';
import { grouped } from '../shared/format';
import { useStagedReview } from '../shared/promotion';
import {
  afterTick,
  allPicked,
  bulkWhat,
  isPicked,
  nothingPicked,
  pickedCount,
  savedAs,
  type BulkTemplate,
  type Picking,
} from './model';
import { PlanFigures } from '../shared/PlanFigures';
import { reviewSentence, type PlanCounts } from '../shared/review';
import { AddToCollectionDialog } from '../collections/AddToCollectionDialog';

interface Saved {
  selection_id: string;
  n: number;
}

type BulkStep =
  | { step: 'idle' }
  | { step: 'plan'; setId: string; hash: string; label: string; what: string; counts: PlanCounts }
  | { step: 'applied' };

function dropSaved(selectionId: string): void {
  call('selection_drop', { selectionId }).catch((failure: unknown) =>
    console.warn('A saved selection could not be cleaned up.', failure),
  );
}

// The Library's selection: ticked works or everything the filter matches, saved in the workspace as
// soon as it changes; the bulk change made from it; and the work added by hand.
export function useSelection(args: {
  filter: CatalogFilter;
  keep: <T>(name: string, fallback: T) => KeptSlot<T>;
  onFailure: () => void;
  report: (selectionId: string | null) => void;
}) {
  const [picking, setPicking] = useState<Picking>(nothingPicked);
  const [saved, setSaved] = useState<Saved | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [bulk, setBulk] = useState<BulkStep>({ step: 'idle' });
  const [bulkTyped, setBulkTyped] = useState('');
  const [bulkError, setBulkError] = useState<string | null>(null);
  const [adding, setAdding] = useKept(args.keep, 'library.adding', false);
  const requests = useRef(0);
  const savedRef = useRef<Saved | null>(null);
  savedRef.current = saved;

  useEffect(() => {
    args.report(saved?.selection_id ?? null);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- tells the frame only when the saved selection changes
  }, [saved?.selection_id]);

  // The picking saved anew: a call that is no longer the latest drops what it made.
  const save = (next: Picking, mine: number) => {
    const how = savedAs(next, args.filter);
    if (how === null) return;
    call<Saved>(how.command, how.args)
      .then((made) => {
        if (mine !== requests.current) {
          dropSaved(made.selection_id);
          return;
        }
        setSaved(made);
      })
      .catch(() => {
        if (mine === requests.current) args.onFailure();
      });
  };

  const tick = (workId: string) => {
    const mine = ++requests.current;
    const next = afterTick(picking, workId);
    setPicking(next);
    const previous = savedRef.current;
    setSaved(null);
    if (previous !== null) dropSaved(previous.selection_id);
    save(next, mine);
  };

  const selectAll = async (): Promise<Saved | null> => {
    const mine = ++requests.current;
    try {
      const made = await call<Saved>('catalog_select', { filter: args.filter });
      if (mine !== requests.current) {
        dropSaved(made.selection_id);
        return null;
      }
      const previous = savedRef.current;
      if (previous !== null && previous.selection_id !== made.selection_id) dropSaved(previous.selection_id);
      setPicking(allPicked(made.n));
      setSaved(made);
      return made;
    } catch {
      if (mine === requests.current) args.onFailure();
      return null;
    }
  };

  const deselectAll = () => {
    ++requests.current;
    const previous = savedRef.current;
    setPicking(nothingPicked);
    setSaved(null);
    if (previous !== null) dropSaved(previous.selection_id);
  };

  const review = async (template: BulkTemplate) => {
    setBulkTyped('');
    setBulkError(null);
    try {
      let current = savedRef.current;
      if (current === null) {
        // Nothing saved yet (or its save still on the way): the works picked, else the whole filter.
        const how = savedAs(picking, args.filter) ?? { command: 'catalog_select', args: { filter: args.filter } };
        ++requests.current;
        current = await call<Saved>(how.command, how.args);
        setSaved(current);
        if (picking.mode === 'none') setPicking(allPicked(current.n));
      }
      const staged = await call<{ set_id: string }>('stage_bulk', {
        selectionId: current.selection_id,
        change: template,
      });
      const setId = staged.set_id;
      // Staging used the saved selection up: the same ticks, or the same filter, are saved anew so
      // the bar's other actions still have the works it shows.
      savedRef.current = null;
      setSaved(null);
      save(picking.mode === 'none' ? allPicked(current.n) : picking, ++requests.current);
      const plan = await call<PlanCounts & { hash: string }>('set_plan', { setId });
      setBulk({
        step: 'plan',
        setId,
        hash: plan.hash,
        label: 'Bulk change · ' + grouped(current.n) + (current.n === 1 ? ' work' : ' works'),
        what: bulkWhat(template, current.n),
        counts: plan,
      });
    } catch {
      // The failed command was reported; the screen stays as it was.
    }
  };

  return {
    picking,
    saved,
    notice,
    setNotice,
    bulk,
    setBulk,
    bulkTyped,
    setBulkTyped,
    bulkError,
    setBulkError,
    adding,
    setAdding,
    openAdding: () => setAdding(true),
    isTicked: (workId: string) => isPicked(picking, workId),
    tick,
    selectAll,
    deselectAll,
    review,
    shown: saved?.n ?? pickedCount(picking),
  };
}

export type Selection = ReturnType<typeof useSelection>;

export function SelectionBar(props: {
  selection: Selection;
  filterCount: number;
  template: BulkTemplate | null;
  onMissingTemplate: () => void;
  screen: ScreenProps;
}) {
  const { selection } = props;
  const [menu, setMenu] = useState(false);
  const [collecting, setCollecting] = useState(false);
  const [collectFailure, setCollectFailure] = useState<string | null>(null);
  if (!((selection.saved?.n ?? 0) >= 1 || pickedCount(selection.picking) > 0)) return null;
  const savedId = selection.saved?.selection_id ?? null;
  return (
    <div class="selection-bar" role="region" aria-label="Selection actions">
      <span class="headline">{grouped(selection.shown) + ' selected'}</span>
      <span class="muted">{'of ' + grouped(props.filterCount)}</span>
      <button type="button" class="link" onClick={() => void selection.selectAll()}>
        {'or all ' + grouped(props.filterCount)}
      </button>
      <div class="menu">
        <button type="button" class="button secondary" aria-expanded={menu} onClick={() => setMenu(!menu)}>
          Run enrich ▾
        </button>
        {menu && (
          <div class="menu-items" role="menu">
            <button
              type="button"
              role="menuitem"
              disabled={savedId === null}
              onClick={() => {
                setMenu(false);
                if (savedId !== null) props.screen.runEnrichment(savedId, selection.saved!.n);
              }}
            >
              {'Choose a program for these ' + grouped(selection.shown) + '…'}
            </button>
            <button
              type="button"
              role="menuitem"
              onClick={async () => {
                setMenu(false);
                if (props.template === null) {
                  props.onMissingTemplate();
                  return;
                }
                await selection.review(props.template);
              }}
            >
              Review this change…
            </button>
          </div>
        )}
      </div>
      <button type="button" class="button secondary" disabled={savedId === null} onClick={() => setCollecting(true)}>
        Add to collection…
      </button>
      <button
        type="button"
        class="round-button"
        aria-label="Add the selection to a collection…"
        title="Add the selection to a collection…"
        disabled={savedId === null}
        onClick={() => setCollecting(true)}
      >
        +
      </button>
      <button type="button" class="button secondary" onClick={selection.deselectAll}>
        Deselect all
      </button>
      <button
        type="button"
        class="round-button"
        aria-label="Release files"
        title="Release files"
        onClick={() => props.screen.send(savedId)}
      >
        ↗
      </button>
      {selection.notice !== null && (
        <span class="notice" role="status">
          {selection.notice}
        </span>
      )}
      <AlertLine text={collectFailure} />
      {collecting && (
        <AddToCollectionDialog
          selectionId={savedId}
          count={selection.shown}
          onDone={(sentence) => {
            setCollectFailure(null);
            selection.setNotice(sentence);
          }}
          onFailed={(sentence) => {
            selection.setNotice(null);
            setCollectFailure(sentence);
          }}
          onClose={() => setCollecting(false)}
        />
      )}
    </div>
  );
}

export function BulkReview(props: { selection: Selection; word: string; librariesChanged: () => void }) {
  const { selection } = props;
  const bulk = selection.bulk;
  if (bulk.step === 'idle') return null;
  if (bulk.step === 'applied') {
    return (
      <div class="card bulk-review" role="status">
        <p>Applied. The state before the apply is kept; one Undo in History returns the library to what it was.</p>
        <button type="button" class="button secondary" onClick={() => selection.setBulk({ step: 'idle' })}>
          Close
        </button>
      </div>
    );
  }
  const matches = confirmationMatches(selection.bulkTyped, props.word);
  const apply = async () => {
    if (!matches) {
      selection.setBulkError('Type ' + props.word + ' to apply.');
      return;
    }
    selection.setBulkError(null);
    try {
      await call('set_apply', { setId: bulk.setId, reviewedHash: bulk.hash });
      props.librariesChanged();
      selection.setBulk({ step: 'applied' });
    } catch {
      selection.setBulkError('The change could not be applied.');
    }
  };
  return (
    <div class="card bulk-review" role="region" aria-label="Review before anything is written">
      <h3 class="headline">Review before anything is written</h3>
      <p>{bulk.label}</p>
      <p class="review-lead">
        <b>{bulk.what}</b>
      </p>
      <p>{reviewSentence(bulk.counts)}</p>
      <p class="muted">Everything is checked again when you apply. If the library changed since, nothing is written.</p>
      <PlanFigures plan={bulk.counts} />
      <TypedConfirmation
        word={props.word}
        typed={selection.bulkTyped}
        onTyped={selection.setBulkTyped}
        label={boldWordLabel(props.word)}
        size={Math.max(12, props.word.length + 3)}
      />
      <button type="button" class="button" disabled={!matches} onClick={() => void apply()}>
        Apply — all or nothing
      </button>
      <p class="footnote muted">
        Applying asks you to type the library's name. The state before the apply is kept, and one Undo returns the
        library to what it was.
      </p>
      <AlertLine text={selection.bulkError} />
      <button
        type="button"
        class="button secondary"
        onClick={() => {
          call('set_discard', { setId: bulk.setId }).catch((failure: unknown) =>
            console.warn('A discarded set could not be cleaned up.', failure),
          );
          selection.setBulk({ step: 'idle' });
        }}
      >
        Discard
      </button>
    </div>
  );
}

export function AddWorkPanel(props: {
  selection: Selection;
  word: string;
  keep: <T>(name: string, fallback: T) => KeptSlot<T>;
  onApplied: (title: string) => void;
  librariesChanged: () => void;
}) {
  const { selection } = props;
  const [title, setTitle] = useKept(props.keep, 'library.newTitle', '');
  const [artist, setArtist] = useKept(props.keep, 'library.newArtist', '');
  const staged = useStagedReview(props.librariesChanged);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!selection.adding) return null;

  const prepare = async () => {
    if (title.trim() === '') {
      setError('Give the work a title first.');
      return;
    }
    setError(null);
    setBusy(true);
    try {
      await staged.prepare(() =>
        call('stage_add_work', {
          fields: { title: title.trim(), artist_display: artist.trim() },
          citation: 'Added from the library screen',
        }),
      );
    } catch {
      setError('The work could not be prepared.');
    } finally {
      setBusy(false);
    }
  };

  const apply = async () => {
    if (staged.review === null) return;
    if (!staged.confirmed(props.word)) {
      setError('Type ' + props.word + ' to apply.');
      return;
    }
    setError(null);
    setBusy(true);
    try {
      await staged.promote();
      const added = title.trim();
      setTitle('');
      setArtist('');
      selection.setAdding(false);
      props.onApplied(added);
    } catch {
      setError('The work could not be applied.');
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="card add-work" role="region" aria-label="Add a work by hand">
      <h3 class="headline">Add a work by hand</h3>
      <TextField label="Title" value={title} onValue={setTitle} />
      <TextField label="Artist" value={artist} onValue={setArtist} />
      {staged.review === null ? (
        <div class="dialog-buttons">
          <button type="button" class="button" disabled={busy} onClick={() => void prepare()}>
            Save for review
          </button>
          <button type="button" class="button secondary" onClick={() => selection.setAdding(false)}>
            Cancel
          </button>
        </div>
      ) : (
        <>
          <TypedConfirmation word={props.word} typed={staged.typed} onTyped={staged.setTyped} />
          <div class="dialog-buttons">
            <button type="button" class="button" disabled={busy} onClick={() => void apply()}>
              Apply
            </button>
            <button type="button" class="button secondary" onClick={staged.close}>
              Back
            </button>
          </div>
        </>
      )}
      <AlertLine text={error} />
    </div>
  );
}
