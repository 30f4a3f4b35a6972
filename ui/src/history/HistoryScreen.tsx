import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';
import { shownSentence } from '../client/sentences';
import { useKept } from '../root/kept';
import type { ScreenProps } from '../root/screens';
import { AlertLine } from '../shared/fields';
import { countWithNoun, dateTime, grouped, noun } from '../shared/format';
import { useLoad } from '../shared/load';
import { EmptyState, ErrorState } from '../shared/StateBoxes';
import { UnderWay } from '../shared/UnderWay';
import { ProposalsReview } from '../proposals/ProposalsReview';
import { WaitingBringIn } from '../bringin/WaitingBringIn';
import { UndoConflicts } from './Conflicts';
import {
  actorShown,
  changeName,
  kindsOffered,
  lastingUndoFailure,
  matchText,
  receiptCounts,
  receiptLabel,
  receiptTitle,
  recordsAnUndo,
  undoable,
  undoOfUndoNote,
  type Conflict,
  type Receipt,
} from './model';

interface ReceiptsAnswer {
  value: { rows: Receipt[]; next: string | null; total: number };
  elapsed_ms: number;
}

const pageSize = 50;
const keptRows = 600;
const rowHeight = 72;
const drawnAround = 6;

function asPage(answer: unknown): ReceiptsAnswer {
  if (Array.isArray(answer)) {
    return { value: { rows: answer as Receipt[], next: null, total: answer.length }, elapsed_ms: 0 };
  }
  return answer as ReceiptsAnswer;
}

// Every applied change of the library and every undo, newest first, with the proposals waiting
// for review above them; a change is undone here as a whole.
export function HistoryScreen(props: ScreenProps) {
  const [rows, setRows] = useState<Receipt[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [total, setTotal] = useState(0);
  const [listedMs, setListedMs] = useState<number | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [filter, setFilter] = useKept(props.keep, 'curator-history.filter', '');
  const [kind, setKind] = useKept(props.keep, 'curator-history.kind', 'all');
  const [applied, setApplied] = useState(filter);
  const [activity, setActivity] = useState<{ rows: unknown[]; ms: number } | null>(null);
  const [activityError, setActivityError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [undoing, setUndoing] = useState<string | null>(null);
  const [undoError, setUndoError] = useState<string | null>(null);
  const [conflicts, setConflicts] = useState<Conflict[]>([]);
  const [exportStatus, setExportStatus] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exportMs, setExportMs] = useState<number | null>(null);
  const [band, setBand] = useState<[number, number] | null>(null);
  const request = useRef(0);
  const column = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const read = useCallback(async (after: string | null) => {
    const mine = ++request.current;
    if (after === null) setLoading(true);
    else setLoadingMore(true);
    try {
      const answer = asPage(await call('receipts', { limit: pageSize, after: after ?? '' }));
      if (mine !== request.current) return;
      setRows((current) => (after === null ? answer.value.rows : [...current, ...answer.value.rows]).slice(-keptRows));
      setNext(answer.value.next);
      setTotal(answer.value.total);
      setListedMs(answer.elapsed_ms);
      setListError(null);
    } catch (failure) {
      if (mine !== request.current) return;
      setListError(
        shownSentence('The list could not be loaded. Wait a moment and try again, or narrow the filter.', failure),
      );
      if (after === null) {
        setRows([]);
        setTotal(0);
      }
    } finally {
      if (mine === request.current) {
        setLoading(false);
        setLoadingMore(false);
      }
    }
  }, []);

  useEffect(() => {
    void read(null);
  }, [read]);
  useLoad(() => call<unknown[]>('recent_audit', { limit: 200 }), [], {
    onAnswer: (answer) => setActivity({ rows: Array.isArray(answer) ? answer : [], ms: 0 }),
    onFailure: () => setActivityError('The activity list could not be read. You can still browse the changes.'),
  });

  // The filter text is applied a moment after typing.
  useEffect(() => {
    const timer = window.setTimeout(() => setApplied(filter), 200);
    return () => window.clearTimeout(timer);
  }, [filter]);

  const words = applied.trim().toLowerCase();
  const matching = rows.filter(
    (row) => (kind === 'all' || row.kind === kind) && (words === '' || matchText(row).includes(words)),
  );

  const measure = useCallback(() => {
    const scroller = column.current;
    const table = list.current;
    if (scroller === null || table === null) return;
    const top = scroller.scrollTop - table.offsetTop;
    const first = Math.max(0, Math.floor(top / rowHeight) - drawnAround);
    const last = Math.max(first + 1, Math.ceil((top + scroller.clientHeight) / rowHeight) + drawnAround);
    setBand([first, last]);
    if (
      scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 120 &&
      !loadingMore &&
      next !== null &&
      listError === null
    ) {
      void read(next);
    }
  }, [loadingMore, next, listError, read]);

  useEffect(() => {
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [measure]);

  const undo = async (receipt: string) => {
    setUndoing(receipt);
    setUndoError(null);
    setConflicts([]);
    try {
      const found = await call<Conflict[]>('undo_review', { receiptId: receipt });
      if (found.length > 0) {
        setConflicts(found);
        return;
      }
      await call('undo', { receiptId: receipt });
      props.librariesChanged();
      await read(null);
    } catch (failure) {
      // An undo that can never happen says so, and the list shows why (the badge of an undone
      // change); "Try again" is only for what may work the next time.
      const lasting = lastingUndoFailure(failure, 'change');
      if (lasting !== null) {
        setUndoError(lasting);
        await read(null);
        return;
      }
      try {
        const found = await call<Conflict[]>('undo_review', { receiptId: receipt });
        if (found.length > 0) setConflicts(found);
        else setUndoError(shownSentence('The undo did not happen. Nothing was changed. Try again.', failure));
      } catch {
        setUndoError(shownSentence('The undo did not happen. Nothing was changed. Try again.', failure));
      }
    } finally {
      setUndoing(null);
    }
  };

  const exportChanges = async () => {
    const began = performance.now();
    setExporting(true);
    try {
      const answer = await call<{ changes: number; path: string }>('changes_export', { since: null, folder: null });
      setExportMs(Math.round(performance.now() - began));
      setExportStatus(
        'Wrote ' + countWithNoun(answer.changes, 'change') + ' to ' + answer.path + '. Hand this file to the museum.',
      );
    } catch (failure) {
      setExportStatus(shownSentence('The export could not be written. Try again.', failure));
    } finally {
      setExporting(false);
    }
  };

  const filtering = applied.trim() !== '' || kind !== 'all';
  const times = [
    listedMs === null ? null : 'listed in ' + grouped(listedMs) + ' ms',
    activity === null ? null : 'activity read in ' + grouped(activity.ms) + ' ms',
    exportMs === null ? null : 'export prepared in ' + grouped(exportMs) + ' ms',
  ].filter((part): part is string => part !== null);
  const timing =
    (filtering && rows.length > 0
      ? grouped(matching.length) +
        ' matches in ' +
        grouped(rows.length) +
        ' loaded · ' +
        grouped(total) +
        ' ' +
        noun(total, 'change') +
        ' in the library'
      : total === 0
        ? '0 changes'
        : grouped(matching.length) + ' of ' + grouped(total) + ' ' + noun(total, 'change')) +
    (times.length > 0 ? ' · ' + times.join(' · ') : '');

  const selectedId = selected ?? rows[0]?.receipt ?? null;
  const [first, last] = band ?? [0, 40];
  const drawn = matching.slice(first, Math.min(matching.length, last));

  return (
    <div class="history-screen" ref={column} onScroll={measure}>
      <WaitingBringIn onOpen={() => props.navigate('bringin')} />
      <ProposalsReview onConfirmed={() => void read(null)} librariesChanged={props.librariesChanged} />
      <div class="search-row">
        <label class="field">
          <span>Filter by what, who or when</span>
          <input
            type="text"
            value={filter}
            placeholder="Filter by what, who or when…"
            onInput={(event) => setFilter((event.currentTarget as HTMLInputElement).value)}
          />
        </label>
        <label class="field">
          <span>Kind of change</span>
          <select
            value={kind}
            disabled={rows.length === 0}
            onChange={(event) => setKind((event.currentTarget as HTMLSelectElement).value)}
          >
            <option value="all">Every kind</option>
            {kindsOffered(rows).map((item) => (
              <option key={item.kind} value={item.kind}>
                {item.name}
              </option>
            ))}
            {kind !== 'all' && !rows.some((row) => row.kind === kind) && <option value={kind}>{kind}</option>}
          </select>
        </label>
        <p class="muted" aria-live="polite">
          {timing}
        </p>
      </div>
      <AlertLine text={activityError} />
      {listError !== null &&
        (rows.length === 0 ? (
          <ErrorState title="The changes could not be read" detail={listError} onRetry={() => void read(null)} />
        ) : (
          <AlertLine text={listError} />
        ))}
      {undoing !== null && <UnderWay what="Undoing the change…" />}
      <AlertLine text={undoError} />
      {conflicts.length > 0 && <UndoConflicts conflicts={conflicts} what="change" receipts={rows} />}
      {loading && rows.length === 0 && listError === null && (
        <p class="loading" role="status">
          Loading changes…
        </p>
      )}
      {!loading && rows.length === 0 && listError === null && (
        <EmptyState
          title="No changes yet"
          message="Every applied change and every undo will appear here."
          action="Bring in works"
          onAction={() => props.navigate('bringin')}
        />
      )}
      {rows.length > 0 && matching.length === 0 && (
        <p class="muted" role="status">
          No changes match this filter in the changes loaded here. Try clearing the words, choosing another kind, or
          scroll to load more before filtering again.
        </p>
      )}
      {matching.length > 0 && (
        <div ref={list}>
          <table class="history-table" aria-label="Changes">
            <thead>
              <tr>
                <th>Change</th>
                <th>What</th>
                <th>Who</th>
                <th>When</th>
                <th>Counts</th>
                <th>
                  <span class="visually-hidden">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {first > 0 && (
                <tr aria-hidden="true" style={{ height: first * rowHeight + 'px' }}>
                  <td colSpan={6} />
                </tr>
              )}
              {drawn.map((row, offset) => {
                const index = first + offset;
                const title = receiptTitle(row.kind);
                const label = receiptLabel(row.label, rows);
                const name = changeName(row, index, matching.length);
                const who = actorShown(row.actor);
                const when = dateTime(row.applied_at);
                const counts = receiptCounts(row);
                return (
                  <tr
                    key={row.receipt}
                    class={row.receipt === selectedId ? 'selected' : undefined}
                    aria-selected={row.receipt === selectedId}
                    tabIndex={0}
                    onClick={() => setSelected(row.receipt)}
                    onKeyDown={(event) => {
                      if (event.target !== event.currentTarget) return;
                      if (event.key === 'Enter' || event.key === ' ') {
                        event.preventDefault();
                        setSelected(row.receipt);
                      }
                    }}
                  >
                    <td title={name}>{name}</td>
                    <td title={label === null ? title : title + ' — ' + label}>
                      <div>{title}</div>
                      {label !== null && <div class="muted history-label">{label}</div>}
                    </td>
                    <td title={who}>{who}</td>
                    <td title={when}>{when}</td>
                    <td title={counts}>{counts}</td>
                    <td>
                      {row.undone_at !== null ? (
                        <span class="badge grey">undone</span>
                      ) : recordsAnUndo(row) ? (
                        <span class="muted footnote">{undoOfUndoNote}</span>
                      ) : !undoable(row) ? (
                        '—'
                      ) : (
                        <button
                          type="button"
                          class="button secondary"
                          disabled={undoing === row.receipt}
                          onClick={(event) => {
                            event.stopPropagation();
                            void undo(row.receipt);
                          }}
                        >
                          Undo
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })}
              {last < matching.length && (
                <tr aria-hidden="true" style={{ height: (matching.length - last) * rowHeight + 'px' }}>
                  <td colSpan={6} />
                </tr>
              )}
            </tbody>
          </table>
          <p class="footnote muted">
            Every applied change and every undo, of one field or of a million. Undoing a change returns the library to
            what it was.
          </p>
        </div>
      )}
      {loadingMore && (
        <p class="loading" role="status">
          Loading more changes…
        </p>
      )}
      <div class="chips">
        <button type="button" class="button secondary" disabled={exporting} onClick={() => void exportChanges()}>
          Save a file of what changed for the museum…
        </button>
        {exportStatus !== null && <span class="muted">{exportStatus}</span>}
      </div>
    </div>
  );
}
