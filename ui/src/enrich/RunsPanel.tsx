// The lower half of the Enrich screen: the run in progress with its progress, spend, pause, carry on
// and stop; its failures and refused calls; the facts the newest run staged, reviewed and applied or
// discarded; and the undo of a whole applied run.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../bridge/events';
import { call } from '../client/client';
import { pageSentence, shownSentence } from '../client/sentences';
import { UndoConflicts } from '../history/Conflicts';
import { lastingUndoFailure, type Conflict } from '../history/model';
import { boldWordLabel, confirmationMatches, TypedConfirmation, useConfirmationWord } from '../shared/confirm';
import { AlertLine, RetryAlert } from '../shared/fields';
import { countWithNoun, grouped, parseDate } from '../shared/format';
import { fieldName } from '../shared/fieldNames';
import { useLoad } from '../shared/load';
import { reviewSentence, type PlanCounts } from '../shared/review';
import { UnderWay } from '../shared/UnderWay';
import {
  activeRun,
  clockTime,
  failureName,
  moreFailures,
  progressPercent,
  recordId,
  reviewSet,
  runBadge,
  showMoreFailures,
  spendLine,
  statesDiffer,
  undoLine,
  undoTarget,
  type NetLogRow,
  type ReceiptRow,
  type RunnerFailure,
  type RunnerRun,
  type Spend,
} from './model';

export interface RunsState {
  runs: RunnerRun[] | null;
  setRuns: (update: (runs: RunnerRun[] | null) => RunnerRun[] | null) => void;
  // The runs banner: a failure whose "Try again" reads the runs.
  banner: string | null;
  setBanner: (banner: string | null) => void;
  readRuns: () => Promise<void>;
}

const runsSentence = 'The runs could not be loaded. Try loading them again.';
const tickMs = 2000;

// The runs as the screen holds them. Reading them empties the list first, so the area shows that it
// is loading until the answer; progress events set the counters of the run they name.
export function useRuns(): RunsState {
  const [runs, setRunsState] = useState<RunnerRun[] | null>(null);
  const [banner, setBanner] = useState<string | null>(null);
  const live = useRef(true);
  const asked = useRef(0);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const readRuns = useCallback(async () => {
    const ask = ++asked.current;
    setRunsState(null);
    try {
      const list = await call<RunnerRun[]>('runner_runs');
      if (!live.current || ask !== asked.current) return;
      setRunsState(list);
      setBanner(null);
    } catch (failure) {
      if (!live.current || ask !== asked.current) return;
      setRunsState([]);
      setBanner(pageSentence(runsSentence, failure));
    }
  }, []);

  useEffect(
    () =>
      listen('runner-progress', (payload) => {
        const event = payload as { run_id?: unknown; done?: unknown; failed?: unknown; total?: unknown } | null;
        if (event === null || typeof event !== 'object' || typeof event.run_id !== 'string') return;
        const { run_id: id, done, failed, total } = event;
        setRunsState((held) => {
          if (held === null || !held.some((run) => run.id === id)) return held;
          return held.map((run) =>
            run.id === id
              ? {
                  ...run,
                  done: typeof done === 'number' ? done : run.done,
                  failed: typeof failed === 'number' ? failed : run.failed,
                  total: typeof total === 'number' ? total : run.total,
                }
              : run,
          );
        });
      }),
    [],
  );

  return { runs, setRuns: setRunsState, banner, setBanner, readRuns };
}

interface Plan extends PlanCounts {
  hash: string;
  sample: { work_id: string; work: string; field: string | null; after: string | null }[];
}

type Loaded<T> = { state: 'loading' } | { state: 'failed'; sentence: string } | { state: 'ready'; value: T };

interface WorkRecord {
  work: { title: string | null; source: string | null; source_id: string | null };
}

export function RunsPanel(props: {
  state: RunsState;
  // The permission guard of the screen, for the runner of a paused run.
  guard: (runner: string, action: () => void) => void;
  // The library changed (a run's facts applied or undone): the frame reads it again.
  librariesChanged: () => void;
}) {
  const { runs, setRuns, banner, setBanner, readRuns } = props.state;
  const word = useConfirmationWord();
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const list = runs ?? [];
  const active = runs === null ? null : activeRun(list);
  const activeId = active?.id ?? null;
  const activeState = active?.state ?? null;
  const reviewSetId = runs === null ? null : reviewSet(list);
  // The set is read again when the run that fills it changes state: a set still filling has no
  // plan yet, and the run ends ready with it.
  const reviewRunState = list.find((run) => run.set_id === reviewSetId)?.state ?? null;

  // Spend: read once whenever the active run or its state changes; while it runs, the spend and the
  // runs are read every two seconds.
  const [spend, setSpend] = useState<Spend | null>(null);
  const [spendError, setSpendError] = useState<string | null>(null);
  const readSpend = useCallback(async (runId: string) => {
    try {
      const next = await call<Spend>('runner_spend', { runId });
      if (!live.current) return;
      setSpend(next);
      setSpendError(null);
    } catch (failure) {
      if (live.current) setSpendError(pageSentence('The cost so far could not be read. Try again.', failure));
    }
  }, []);
  useEffect(() => {
    if (activeId === null) return;
    void readSpend(activeId);
    if (activeState !== 'running') return;
    const timer = window.setInterval(() => {
      void readSpend(activeId);
      call<RunnerRun[]>('runner_runs')
        .then((next) => {
          if (!live.current) return;
          setRuns((held) => (held === null || statesDiffer(held, next) ? next : held));
        })
        .catch(() => {});
    }, tickMs);
    return () => window.clearInterval(timer);
  }, [activeId, activeState, readSpend, setRuns]);

  // Failures: the limit returns to five for each new active run; they are read again whenever the
  // active run's record changes or the limit does.
  const [limit, setLimit] = useState(5);
  const [failures, setFailures] = useState<Loaded<RunnerFailure[]>>({ state: 'ready', value: [] });
  const [names, setNames] = useState<Record<string, string>>({});
  useEffect(() => setLimit(5), [activeId]);
  const activeRecord = active === null ? '' : JSON.stringify(active);
  const [failuresAsked, setFailuresAsked] = useState(0);
  useLoad(
    () => {
      if (activeId === null) {
        setFailures({ state: 'ready', value: [] });
        return null;
      }
      setFailures({ state: 'loading' });
      return call<RunnerFailure[]>('runner_failures', { runId: activeId, limit });
    },
    [activeRecord, limit, failuresAsked],
    {
      onAnswer: (rows) => setFailures({ state: 'ready', value: rows }),
      onFailure: (failure) =>
        setFailures({
          state: 'failed',
          sentence: pageSentence('The failures could not be loaded. Try loading them again.', failure),
        }),
    },
  );
  // The works of the failures shown are named once read; until then, and when one lookup of the
  // batch fails (until the next read), they show their ids.
  useLoad(
    () => {
      const rows = failures.state === 'ready' ? failures.value : [];
      const unnamed = [...new Set(rows.map((row) => row.work_id))].filter((id) => names[id] === undefined);
      if (unnamed.length === 0) return null;
      return Promise.all(
        unnamed.map(async (id) => {
          const record = await call<WorkRecord>('work_record', { id: recordId(id) });
          return [id, failureName(record.work, id)] as const;
        }),
      );
    },
    [failures],
    { onAnswer: (named) => setNames((held) => ({ ...held, ...Object.fromEntries(named) })) },
  );

  // Refused calls: read when the active run changes.
  const [refused, setRefused] = useState<NetLogRow[] | null>([]);
  const [refusedError, setRefusedError] = useState<string | null>(null);
  useLoad(
    () => {
      setRefusedError(null);
      if (activeId === null) {
        setRefused([]);
        return null;
      }
      setRefused(null);
      return call<NetLogRow[]>('runner_refused', { runId: activeId, limit: 100 });
    },
    [activeId],
    {
      onAnswer: (rows) => setRefused(rows.filter((row) => !row.allowed)),
      onFailure: (failure) => {
        setRefused([]);
        setRefusedError(pageSentence('The refused calls could not be loaded. Try again.', failure));
      },
    },
  );

  // Actions on the active run.
  const [busy, setBusy] = useState<'pause' | 'resume' | 'stop' | null>(null);
  const carrying = useRef(false);
  const act = async (command: 'runner_pause' | 'runner_resume' | 'runner_stop', runId: string, sentence: string) => {
    setBusy(command === 'runner_pause' ? 'pause' : command === 'runner_resume' ? 'resume' : 'stop');
    try {
      await call(command, { runId });
      if (live.current) await readRuns();
    } catch (failure) {
      if (live.current) {
        setBanner(command === 'runner_resume' ? shownSentence(sentence, failure) : pageSentence(sentence, failure));
      }
    } finally {
      if (live.current) setBusy(null);
    }
  };
  const carryOn = (run: RunnerRun) => {
    if (carrying.current) return;
    props.guard(run.runner, () => {
      if (carrying.current) return;
      carrying.current = true;
      void act('runner_resume', run.id, 'The run could not carry on. Try again.').finally(() => {
        carrying.current = false;
      });
    });
  };

  // The review of the newest run's set.
  const [review, setReview] = useState<Loaded<Plan> | null>(null);
  const [panel, setPanel] = useState(false);
  const [typed, setTyped] = useState('');
  const [reviewBusy, setReviewBusy] = useState(false);
  const [reviewStatus, setReviewStatus] = useState<string | null>(null);
  // The state of the review set as the program holds it, read with the review.
  const [setState, setSetState] = useState<{ id: string; state: string } | null>(null);
  const readReview = useCallback(async (setId: string | null) => {
    if (setId === null) {
      setReview(null);
      return;
    }
    setReview({ state: 'loading' });
    try {
      const held = await call<{ state: string }>('proposals_page', { setId, limit: 1 });
      if (!live.current) return;
      setSetState({ id: setId, state: held.state });
      if (held.state === 'undone' || held.state === 'discarded') {
        setReview(null);
        return;
      }
      const plan = await call<Plan>('set_plan', { setId });
      if (live.current) setReview({ state: 'ready', value: plan });
    } catch (failure) {
      if (live.current) {
        setReview({
          state: 'failed',
          sentence: pageSentence('The review could not be opened. Open it again when a run is ready.', failure),
        });
      }
    }
  }, []);
  useEffect(() => {
    void readReview(reviewSetId);
  }, [reviewSetId, reviewRunState, readReview]);
  const plan = review?.state === 'ready' ? review.value : null;
  const canApply =
    !reviewBusy && plan !== null && plan.hash !== '' && reviewSetId !== null && confirmationMatches(typed, word);

  const [applying, setApplying] = useState(false);
  const apply = async () => {
    if (!canApply || plan === null || reviewSetId === null) return;
    setReviewBusy(true);
    setApplying(true);
    setReviewStatus(null);
    try {
      await call('set_apply', { setId: reviewSetId, reviewedHash: plan.hash });
      props.librariesChanged();
      if (!live.current) return;
      setReviewStatus('Applied. The facts are in the library with their sources kept.');
      setPanel(false);
      setTyped('');
      void readReview(reviewSetId);
      void readRuns();
      void readTarget();
    } catch (failure) {
      if (live.current) setReviewStatus(pageSentence('Nothing was written. Review again and try again.', failure));
    } finally {
      if (live.current) {
        setReviewBusy(false);
        setApplying(false);
      }
    }
  };

  const discard = async () => {
    if (reviewSetId === null) return;
    setReviewBusy(true);
    try {
      await call('set_discard', { setId: reviewSetId });
      if (!live.current) return;
      setReview(null);
      setSetState({ id: reviewSetId, state: 'discarded' });
      setPanel(false);
      setReviewStatus('Discarded. Nothing was written.');
    } catch (failure) {
      if (live.current) {
        setReviewStatus(pageSentence('The set could not be discarded. Nothing was written. Try again.', failure));
      }
    } finally {
      if (live.current) setReviewBusy(false);
    }
  };

  // The undo target: the newest applied run among the five newest receipts.
  const [target, setTarget] = useState<ReceiptRow | null>(null);
  const [targetError, setTargetError] = useState<{ sentence: string; retry: () => void } | null>(null);
  const [conflicts, setConflicts] = useState<Conflict[] | null>(null);
  const [undoing, setUndoing] = useState(false);
  const [askingUndo, setAskingUndo] = useState(false);
  const [lastingError, setLastingError] = useState<string | null>(null);
  const readTarget = useCallback(async () => {
    try {
      const rows = await call<ReceiptRow[]>('receipts', { limit: 5 });
      if (!live.current) return;
      setTarget(undoTarget(Array.isArray(rows) ? rows : []));
      setTargetError(null);
    } catch (failure) {
      if (live.current) {
        setTargetError({
          sentence: pageSentence('The changes could not be loaded. Try loading them again.', failure),
          retry: () => void readTarget(),
        });
      }
    }
  }, []);
  useEffect(() => {
    void readTarget();
  }, [readTarget]);

  const undo = async () => {
    if (target === null) return;
    setAskingUndo(false);
    setUndoing(true);
    setTargetError(null);
    setLastingError(null);
    setConflicts(null);
    try {
      const found = await call<Conflict[]>('undo_review', { receiptId: target.receipt });
      if (!live.current) return;
      if (Array.isArray(found) && found.length > 0) {
        setConflicts(found);
        return;
      }
      await call('undo', { receiptId: target.receipt });
      props.librariesChanged();
      if (!live.current) return;
      setReviewStatus('Undone. The library is back to what it was before that run.');
      void readReview(reviewSetId);
      await readTarget();
    } catch (failure) {
      if (!live.current) return;
      // An undo that can never happen is not offered again.
      const lasting = lastingUndoFailure(failure, 'run');
      if (lasting !== null) {
        setLastingError(lasting);
        await readTarget();
      } else {
        setTargetError({
          sentence: pageSentence('The undo did not happen. Nothing was changed. Try undo again.', failure),
          retry: () => void undo(),
        });
      }
    } finally {
      if (live.current) setUndoing(false);
    }
  };

  const shownFailures = failures.state === 'ready' ? failures.value : [];
  const wholeLibrary = active !== null && active.scope['whole_library'] !== undefined;
  const startedAt = active === null ? null : parseDate(active.started_at);
  const finishedAt = active?.finished_at ? parseDate(active.finished_at) : null;
  const percent = active === null ? 0 : progressPercent(active);

  return (
    <div class="enrich-columns">
      <div class="enrich-column">
        {banner !== null && <RetryAlert text={banner} onRetry={() => void readRuns()} />}
        {runs === null && <p class="loading">Loading runs…</p>}
        {runs !== null && active === null && (
          <p class="muted run-empty" role="status">
            No run is in progress. Choose a program and start a run on the whole library or a collection.
          </p>
        )}
        {active !== null && (
          <section class="card enrich-run" aria-label="Run in progress">
            <div class="enrich-run-head">
              <h2 class="title-3">{active.runner + (wholeLibrary ? ' — the whole library' : '')}</h2>
              <span class={'badge ' + (active.state === 'ready' ? 'green' : active.state === 'paused' ? 'orange' : 'grey')}>
                {runBadge(active, setState !== null && setState.id === active.set_id ? setState.state : null)}
              </span>
            </div>
            <div class="chips">
              {active.state === 'paused' && (
                <button type="button" class="button" disabled={busy === 'resume'} onClick={() => carryOn(active)}>
                  {busy === 'resume' ? 'Carrying on…' : 'Carry on'}
                </button>
              )}
              {active.state === 'running' && (
                <button
                  type="button"
                  class="button secondary"
                  disabled={busy === 'pause'}
                  onClick={() => void act('runner_pause', active.id, 'The run could not be paused. Try again.')}
                >
                  {busy === 'pause' ? 'Pausing after this work…' : 'Pause'}
                </button>
              )}
              <button
                type="button"
                class="button secondary"
                onClick={() => void act('runner_stop', active.id, 'The run could not be stopped. Try again.')}
              >
                Stop
              </button>
            </div>
            <div
              class="progress enrich-progress"
              role="progressbar"
              aria-label="Run progress"
              aria-valuemin={0}
              aria-valuemax={active.total}
              aria-valuenow={active.done}
            >
              <div class="progress-fill" style={{ width: percent + '%' }} />
              <span class="progress-mark" style={{ left: percent + '%' }} />
            </div>
            <p class="muted">
              {'done '}
              <b>{grouped(active.done)}</b>
              {' of ' + grouped(active.total) + ' · failed '}
              <b>{grouped(active.failed)}</b>
              {' — every one listed below · started ' + clockTime(startedAt)}
              {active.state === 'paused' && ', paused ' + clockTime(finishedAt ?? startedAt)}
              {spend !== null && spend.run_id === active.id && ' · ' + spendLine(spend)}
            </p>
            {spendError !== null && (
              <p class="muted">{'what this run has spent could not be read: ' + spendError}</p>
            )}
            {active.state === 'paused' && spend !== null && spend.run_id === active.id && spend.over_price && (
              <p class="callout">
                This run paused because a work cost more than the price this program declares, so it will not go on
                spending.
              </p>
            )}
          </section>
        )}
        <section class="enrich-list" aria-label="Failures">
          <h2 class="title-3">The failures — every one with its reason</h2>
          {failures.state === 'failed' && (
            <RetryAlert text={failures.sentence} onRetry={() => setFailuresAsked((n) => n + 1)} />
          )}
          {failures.state === 'loading' && <p class="loading">Loading failures…</p>}
          {failures.state === 'ready' && active !== null && shownFailures.length === 0 && (
            <p class="muted">No failures in this run.</p>
          )}
          {shownFailures.length > 0 && (
            <ul class="enrich-rows">
              {shownFailures.map((row) => (
                <li key={row.work_id}>
                  <b>{names[row.work_id] ?? row.work_id}</b>
                  <span class="muted">{row.reason ?? ''}</span>
                </li>
              ))}
            </ul>
          )}
          {active !== null && showMoreFailures(shownFailures.length, limit, active.failed) && (
            <button
              type="button"
              class="button secondary"
              onClick={() => setLimit(moreFailures(limit, active.failed))}
            >
              Show more failures
            </button>
          )}
          <p class="footnote muted">
            A failed work is skipped, not stopped; the run ends ready, with the failures listed beside it.
          </p>
        </section>
        <section class="enrich-list" aria-label="Refused calls">
          <h2 class="title-3">Calls the app refused: sites this program did not name</h2>
          <AlertLine text={refusedError} />
          {refused === null && <p class="loading">Loading refused calls…</p>}
          {refused !== null && active !== null && refused.length === 0 && refusedError === null && (
            <p class="muted">No calls were refused in this run.</p>
          )}
          {refused !== null && refused.length > 0 && (
            <ul class="enrich-rows">
              {refused.map((row) => (
                <li key={row.id}>
                  <span class="mono">{row.method + ' ' + row.host}</span>
                  <span class="muted">{row.reason ?? 'refused'}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
      <div class="enrich-column">
        <section class="card enrich-review" aria-label="Review">
          <h2 class="title-3">New facts waiting for your review</h2>
          {plan !== null && (
            <p class="review-lead">
              <b>{reviewSentence(plan)}</b>
            </p>
          )}
          <p class="muted">
            {plan === null ? 'No facts are waiting' : countWithNoun(plan.facts_added, 'fact') + ', each with where it came from'}
          </p>
          {review?.state === 'failed' && (
            <RetryAlert text={review.sentence} onRetry={() => void readReview(reviewSetId)} />
          )}
          {plan !== null && (
            <>
              <ul class="enrich-rows enrich-sample">
                {plan.sample.map((row, index) => (
                  <li key={index}>
                    <span class={'dot ' + ((row.field ?? '').includes('picture') ? 'measured' : 'internet')} aria-hidden="true" />
                    <span>
                      <b>{row.work !== '' ? row.work : row.work_id}</b>
                      {' · ' + (row.field === null ? '' : fieldName(row.field)) + ' → '}
                      <b>{row.after ?? ''}</b>
                    </span>
                  </li>
                ))}
              </ul>
              <p class="footnote muted">Nothing lands in a field until the set is reviewed and applied.</p>
              <button
                type="button"
                class="button secondary"
                onClick={() => {
                  setPanel(true);
                  void readReview(reviewSetId);
                }}
              >
                Review before anything is written…
              </button>
              {panel && plan.hash !== '' && (
                <div class="enrich-panel">
                  <p>Everything is checked again when you apply. If the library changed since, nothing is written.</p>
                  <div
                    onKeyDown={(event) => {
                      if (event.key === 'Enter' && canApply) void apply();
                    }}
                  >
                    <TypedConfirmation word={word} typed={typed} onTyped={setTyped} label={boldWordLabel(word)} />
                  </div>
                  <div class="chips">
                    <button type="button" class="button" disabled={!canApply} onClick={() => void apply()}>
                      Apply — all or nothing
                    </button>
                    <button type="button" class="button secondary" disabled={reviewBusy} onClick={() => void discard()}>
                      Discard
                    </button>
                  </div>
                </div>
              )}
            </>
          )}
          {applying && <UnderWay what="Applying the run's facts…" />}
          {reviewStatus !== null && (
            <p class="notice" role="status">
              {reviewStatus}
            </p>
          )}
        </section>
        <section class="card enrich-undo" aria-label="Undo a whole run">
          <h2 class="title-3">Undo a whole run</h2>
          {target !== null && <p class="muted">{undoLine(target, parseDate)}</p>}
          {targetError !== null && (
            <RetryAlert text={targetError.sentence} onRetry={targetError.retry} />
          )}
          <AlertLine text={lastingError} />
          {conflicts !== null && <UndoConflicts conflicts={conflicts} what="run" />}
          {undoing && <UnderWay what="Undoing the run…" />}
          <button
            type="button"
            class="button secondary"
            disabled={undoing || target === null}
            onClick={() => setAskingUndo(true)}
          >
            Undo this run…
          </button>
          {askingUndo && target !== null && !undoing && (
            <div class="callout" role="alertdialog" aria-label="Undo this run">
              <p>
                {'Undo this run? ' +
                  undoLine(target, parseDate) +
                  '; ' +
                  (target.facts_written === 1 ? 'that fact goes' : 'those facts go') +
                  ' from the library, and what the works held before comes back.'}
              </p>
              <div class="chips">
                <button type="button" class="button" onClick={() => void undo()}>
                  Undo the run
                </button>
                <button type="button" class="button secondary" onClick={() => setAskingUndo(false)}>
                  Keep it
                </button>
              </div>
            </div>
          )}
        </section>
      </div>
    </div>
  );
}
