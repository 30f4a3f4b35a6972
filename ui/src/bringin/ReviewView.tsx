import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';
import { shownSentence } from '../client/sentences';
import { AlertLine } from '../shared/fields';
import { boldWordLabel, confirmationMatches, TypedConfirmation, useConfirmationWord } from '../shared/confirm';
import { Dialog } from '../shared/Dialog';
import { fieldName } from '../shared/fieldNames';
import { UnderWay } from '../shared/UnderWay';
import { countWithNoun, grouped } from '../shared/format';
import { PlanFigures } from '../shared/PlanFigures';
import { reviewSentence, sampleByWork, type PlanCounts } from '../shared/review';
import {
  heldText,
  hourMinute,
  intakeProgress,
  progressMark,
  recordsIn,
  runBadge,
  runHeading,
  shownRun,
  underWay,
  waitsForReview,
  type ImportRun,
  type ProgressMark,
} from './model';

interface Plan extends PlanCounts {
  set_id: string;
  label: string;
  sample: { work_id: string; work: string; field: string | null; before: string | null; after: string | null }[];
  hash: string;
}

type Loaded<T> = { state: 'loading' } | { state: 'failed'; sentence: string } | { state: 'ready'; value: T };

const pollMs = 1500;

const tryAgain = (sentence: string, failure: unknown) => shownSentence(sentence + ' You can try again.', failure);

// The step list of the screen's header: the first three steps done here, the fourth current.
export function StepList(props: { estimate: number | null; steps: ('done' | 'current' | 'todo')[] }) {
  const names = [
    'connect',
    'map the fields',
    'try 50 works',
    props.estimate === null ? 'bring in all' : 'bring in all ' + grouped(props.estimate),
  ];
  return (
    <ol class="steps" aria-label="Bring in, four steps">
      {names.map((name, index) => {
        const state = props.steps[index] ?? 'todo';
        return (
          <li key={name} class={'step ' + state} aria-current={state === 'current' ? 'step' : undefined}>
            {index + 1 + ' ' + name + (state === 'done' ? ' ✓' : '')}
          </li>
        );
      })}
    </ol>
  );
}

// The intake run as it reads, with pause, pick-up and end, then the review of its set and the apply.
export function ReviewView(props: {
  initialRuns: ImportRun[];
  onSetup: (runs: ImportRun[]) => void;
  onRuns: (runs: ImportRun[]) => void;
  // The library changed (the intake applied): the frame reads it again.
  librariesChanged: () => void;
  // The run under way was started from this screen a moment ago, not found under way on arrival.
  startedHere?: boolean;
}) {
  const word = useConfirmationWord();
  const [runs, setRuns] = useState<Loaded<ImportRun[]> | null>({ state: 'loading' });
  const [plan, setPlan] = useState<Loaded<Plan> | null>(null);
  const [appliedSet, setAppliedSet] = useState<string | null>(null);
  const [appliedAt, setAppliedAt] = useState<string | null>(null);
  // The state of the shown run's set as the program holds it ("ready", "applied", "undone",
  // "discarded"), so an intake applied or undone elsewhere never shows as waiting for review.
  const [setState, setSetState] = useState<{ id: string; state: string } | null>(null);
  const [discarding, setDiscarding] = useState(false);
  const [busy, setBusy] = useState(false);
  const [ending, setEnding] = useState(false);
  const [reviewError, setReviewError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [dialog, setDialog] = useState<{ busy: boolean; error: string | null } | null>(null);
  const [typed, setTyped] = useState('');
  const live = useRef(true);
  const onRuns = useRef(props.onRuns);
  onRuns.current = props.onRuns;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const keepRuns = (list: ImportRun[]) => {
    setRuns({ state: 'ready', value: list });
    onRuns.current(list);
  };

  // Loads can overlap (a poll and an action, or a slow plan of a large set); only the newest one's
  // answers are kept, so a late plan of an earlier run never replaces the current one.
  const loads = useRef(0);
  const load = useCallback(async () => {
    const mine = ++loads.current;
    const current = () => live.current && loads.current === mine;
    setReviewError(null);
    setRuns({ state: 'loading' });
    setPlan({ state: 'loading' });
    let list: ImportRun[];
    try {
      list = await call<ImportRun[]>('import_runs');
    } catch (failure) {
      if (!current()) return;
      const sentence = tryAgain('Could not load the review.', failure);
      setReviewError(sentence);
      setRuns({ state: 'failed', sentence });
      setPlan(null);
      return;
    }
    if (!current()) return;
    keepRuns(list);
    // The review is of the run the card shows: while a run reads or waits paused, an earlier run's
    // set (applied, undone or still ready) is not what the curator is looking at.
    const shown = shownRun(list);
    if (shown === null || shown.state !== 'ready' || shown.set_id === null) {
      setPlan(null);
      return;
    }
    const setId = shown.set_id;
    try {
      // The listing says what became of the run's set; a program that does not is asked.
      const held =
        typeof shown.set_state === 'string'
          ? shown.set_state
          : (await call<{ state: string }>('proposals_page', { setId, limit: 1 })).state;
      if (!current()) return;
      setSetState({ id: setId, state: held });
      if (held === 'undone' || held === 'discarded') {
        setPlan(null);
        return;
      }
      const next = await call<Plan>('set_plan', { setId });
      if (current()) setPlan({ state: 'ready', value: next });
    } catch (failure) {
      if (current()) setPlan({ state: 'failed', sentence: tryAgain('Could not load the review plan.', failure) });
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const list = runs?.state === 'ready' ? runs.value : [];
  const run = shownRun(list);
  const shownId = run?.id ?? null;
  const shownReading = run?.state === 'reading';

  // While the shown run reads, its progress is read again; once it stops, the whole review is.
  useEffect(() => {
    if (!shownReading || shownId === null) return;
    const timer = window.setInterval(() => {
      call<ImportRun[]>('import_runs')
        .then((next) => {
          if (!live.current) return;
          if (next.some((item) => item.id === shownId && item.state === 'reading')) keepRuns(next);
          else void load();
        })
        .catch(() => {});
    }, pollMs);
    return () => window.clearInterval(timer);
  }, [shownReading, shownId, load]);

  const act = async (command: 'import_pause' | 'import_resume', sentence: string) => {
    if (run === null) return;
    setBusy(true);
    try {
      await call(command, { runId: run.id });
      await load();
    } catch (failure) {
      setReviewError(tryAgain(sentence, failure));
    } finally {
      setBusy(false);
    }
  };

  // Once the shown bring-in is finished (applied, discarded or ended), the next one under way or
  // waiting for review is shown; with none, the setup view comes back for the next file.
  const showNext = async (next: ImportRun[]) => {
    if (next.some(underWay) || next.some(waitsForReview)) {
      setNotice(null);
      await load();
      return;
    }
    setPlan(null);
    setRuns(null);
    props.onSetup(next);
  };

  const end = async () => {
    if (run === null) return;
    setBusy(true);
    try {
      await call('import_end', { runId: run.id });
      setEnding(false);
      const next = await call<ImportRun[]>('import_runs');
      if (next.some(underWay)) keepRuns(next);
      else await showNext(next);
    } catch (failure) {
      setEnding(false);
      setReviewError(tryAgain('Could not end this bring-in.', failure));
    } finally {
      setBusy(false);
    }
  };

  const discard = async () => {
    if (plan?.state !== 'ready') return;
    setBusy(true);
    try {
      await call('set_discard', { setId: plan.value.set_id });
      setDiscarding(false);
      let next: ImportRun[] = [];
      try {
        next = await call<ImportRun[]>('import_runs');
      } catch {
        // The set is discarded all the same; the setup view reads the runs again when it starts.
      }
      await showNext(next);
    } catch (failure) {
      setDiscarding(false);
      setPlan({ state: 'failed', sentence: tryAgain('Could not discard the set.', failure) });
    } finally {
      setBusy(false);
    }
  };

  const planValue = plan?.state === 'ready' ? plan.value : null;
  const canApply = dialog !== null && !dialog.busy && planValue !== null && planValue.hash !== '' && confirmationMatches(typed, word);

  const apply = async () => {
    if (!canApply || planValue === null) return;
    setDialog({ busy: true, error: null });
    try {
      await call('set_apply', { setId: planValue.set_id, reviewedHash: planValue.hash });
      props.librariesChanged();
      setAppliedSet(planValue.set_id);
      setAppliedAt(hourMinute(new Date()));
      setDialog(null);
      setNotice('The intake was applied. One Undo in History returns the library to what it was.');
    } catch (failure) {
      setDialog({ busy: false, error: tryAgain('Apply failed. Nothing was written.', failure) });
    }
  };

  const isShown = (setId: string) => planValue?.set_id === setId || run?.set_id === setId;
  const applied =
    (appliedSet !== null && isShown(appliedSet)) ||
    (setState !== null && setState.state === 'applied' && isShown(setState.id));
  const takenBack =
    setState !== null && run?.set_id === setState.id && (setState.state === 'undone' || setState.state === 'discarded')
      ? setState.state
      : null;
  const going = list.some(underWay);
  const waiting = run !== null && !going && !applied && takenBack === null && waitsForReview(run);
  // A run found under way on arrival stands in the way of a new one; the one just started is
  // simply being brought in.
  const blocking = going && props.startedHere !== true;
  const title =
    going && planValue === null
      ? blocking
        ? 'A bring-in is not finished'
        : 'Bringing the records in'
      : applied
        ? 'Brought in'
        : takenBack === 'undone'
          ? 'Brought in, then undone'
          : takenBack === 'discarded'
            ? 'Discarded'
            : 'Review before anything is written';
  const finishedTime = run?.finished_at ? hourMinute(new Date(run.finished_at)) : null;
  const [badgeText, badgeLook] =
    run === null
      ? ['', '']
      : takenBack === 'undone'
        ? ['undone in History — nothing of it is in the library', 'paused']
        : takenBack === 'discarded'
          ? ['discarded — nothing of it was written', 'paused']
          : runBadge(run, applied, appliedAt ?? finishedTime);
  // The run's speed is measured from where this screen first saw it reading.
  const firstMark = useRef<{ runId: string; mark: ProgressMark } | null>(null);
  if (run !== null && run.state === 'reading' && firstMark.current?.runId !== run.id) {
    firstMark.current = { runId: run.id, mark: progressMark(run, Date.now()) };
  }
  const progress =
    run === null
      ? null
      : intakeProgress(run, applied, firstMark.current?.runId === run.id ? firstMark.current.mark : null, Date.now());

  return (
    <div class="bringin">
      <header class="bringin-head">
        <p class="eyebrow">Import</p>
        <h1 class="title-1">{title}</h1>
        {blocking && (
          <p class="muted">
            A new bring-in cannot start until this one is finished, because two at once would mix their records. Pick
            this one up, or let it finish reading, and the review comes next.
          </p>
        )}
        {waiting && (
          <p class="muted">
            This bring-in is waiting for your review. Another file can be brought in once it is applied or discarded,
            so nothing read here is lost on the way.
          </p>
        )}
        <StepList estimate={null} steps={['done', 'done', 'done', 'current']} />
      </header>
      {notice !== null && (
        <div class="notice" role="status">
          {notice}
        </div>
      )}
      {/* Once this bring-in is written (or taken back) and none is under way, the next file can be
          brought in from here. */}
      {(applied || takenBack !== null) && !going && (
        <div class="bringin-next">
          <button
            type="button"
            class="button"
            onClick={() => {
              call<ImportRun[]>('import_runs')
                .then(showNext)
                .catch((failure: unknown) => setReviewError(tryAgain('Could not load the review.', failure)));
            }}
          >
            Bring in another file…
          </button>
        </div>
      )}
      <AlertLine text={reviewError} />
      {runs?.state === 'loading' && <p class="loading">Loading the intake run…</p>}
      {runs?.state === 'ready' && list.length === 0 && (
        <p class="muted" role="status">
          No intake is waiting for review.
        </p>
      )}
      {run !== null && (
        <section class="card run-card" aria-label="Intake run">
          <h2 class="title-3">{runHeading(run)}</h2>
          {run.state === 'ready' ? (
            <p>
              {'The whole file has been read · '}
              <b>{countWithNoun(run.rows_in, 'record')}</b>
              {(applied ? ' brought in · ' : ' waiting for your review · ') + heldText(run)}
            </p>
          ) : (
            <p>
              {'Reading the file · '}
              <b>{grouped(run.rows_read)}</b>
              {' read so far · ' + grouped(run.rows_held) + ' held'}
            </p>
          )}
          <span class={'run-badge ' + badgeLook}>{badgeText}</span>
          {progress !== null && progress.percent !== null && (
            <div
              class="progress"
              role="progressbar"
              aria-label="Progress of the intake"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={progress.percent}
            >
              <div class="progress-fill" style={{ width: progress.percent + '%' }} />
            </div>
          )}
          <p class="muted" aria-label="Records read">
            {progress?.line ?? ''}
            {' · taken in '}
            <b>{grouped(recordsIn(run))}</b>
            {' · held '}
            <b>{grouped(run.rows_held)}</b>
          </p>
          <div class="chips">
            {run.state === 'reading' && (
              <button
                type="button"
                class="button secondary"
                disabled={busy}
                onClick={() => void act('import_pause', 'Could not pause the intake.')}
              >
                Pause the intake
              </button>
            )}
            {run.state === 'paused' && (
              <>
                <button
                  type="button"
                  class="button"
                  disabled={busy}
                  onClick={() => void act('import_resume', 'Could not resume the intake.')}
                >
                  Pick up where it left off
                </button>
                <button type="button" class="button secondary" disabled={busy} onClick={() => setEnding(true)}>
                  End this bring-in
                </button>
              </>
            )}
          </div>
          {ending && (
            <div class="callout" role="alertdialog" aria-label="End this bring-in">
              <p>End this bring-in? Nothing it read is added to the library. The file stays as it is.</p>
              <div class="chips">
                <button type="button" class="button" disabled={busy} onClick={() => void end()}>
                  End it
                </button>
                <button type="button" class="button secondary" onClick={() => setEnding(false)}>
                  Keep it
                </button>
              </div>
            </div>
          )}
        </section>
      )}
      {plan?.state === 'loading' && <p class="loading">Loading the review plan…</p>}
      {plan?.state === 'failed' && <AlertLine text={plan.sentence} />}
      {planValue !== null && (
        <section class="card review-card" aria-label="Review">
          <div class="review-card-head">
            <div>
              <h2 class="title-3">{applied ? 'What was brought in' : 'Review before anything is written'}</h2>
              {!applied && <p class="muted">{planValue.label}</p>}
            </div>
            <p class="muted">
              {applied
                ? 'Written to the library. One Undo in History takes it back.'
                : 'Everything is checked again when you apply. If the library changed since, nothing is written.'}
            </p>
          </div>
          <p class="review-lead">
            <b>{reviewSentence(planValue)}</b>
          </p>
          <PlanFigures plan={planValue} />
          <table class="sample-table">
            <caption class="muted">
              {'Every value of the first ' + countWithNoun(sampleByWork(planValue.sample).length, 'work') + ' in the set'}
            </caption>
            <thead>
              <tr>
                <th>work</th>
                <th>field</th>
                <th>{applied ? 'before' : 'now'}</th>
                <th aria-hidden="true" />
                <th>{applied ? 'in the library now' : 'after you apply'}</th>
              </tr>
            </thead>
            {sampleByWork(planValue.sample).map((group, groupIndex) => (
              <tbody key={groupIndex} class="sample-work">
                {group.rows.map((row, index) => (
                  <tr key={index}>
                    {index === 0 && <th scope="rowgroup" rowSpan={group.rows.length}>{group.work}</th>}
                    <td>{row.field === null ? '' : fieldName(row.field)}</td>
                    <td>{row.before ?? ''}</td>
                    <td aria-hidden="true">→</td>
                    <td>
                      <b>{row.after ?? ''}</b>
                    </td>
                  </tr>
                ))}
              </tbody>
            ))}
          </table>
          {!applied && (
            <div class="chips">
              <button
                type="button"
                class="button"
                onClick={() => {
                  setTyped('');
                  setDialog({ busy: false, error: null });
                }}
              >
                Apply — all or nothing
              </button>
              <span class="muted">
                Applying asks you to type the library's name. The state before the apply is kept, and one Undo returns
                the library to what it was.
              </span>
              <button type="button" class="button secondary" disabled={busy} onClick={() => setDiscarding(true)}>
                Discard
              </button>
            </div>
          )}
          {!applied && discarding && (
            <div class="callout" role="alertdialog" aria-label="Discard this intake">
              <p>
                {'Discard this intake? ' +
                  (run === null ? 'The records' : 'The ' + countWithNoun(recordsIn(run), 'record')) +
                  ' waiting in this set go, with ' +
                  countWithNoun(planValue.facts_added + planValue.facts_overwritten, 'fact') +
                  ' they would write. Nothing is written to the library; the file stays as it is, and can be brought in again.'}
              </p>
              <div class="chips">
                <button type="button" class="button" disabled={busy} onClick={() => void discard()}>
                  Discard it
                </button>
                <button type="button" class="button secondary" onClick={() => setDiscarding(false)}>
                  Keep it
                </button>
              </div>
            </div>
          )}
        </section>
      )}
      <p class="footnote muted">
        The same review step appears wherever a change is applied — Bring in, Enrich, a bulk change from the Library,
        History. Learn it once.
      </p>
      {dialog !== null && (
        <Dialog
          title="Apply the changes you reviewed"
          onClose={() => {
            if (!dialog.busy) setDialog(null);
          }}
        >
          <p>
            Applying is all or nothing. Everything is checked again when you apply; if the library changed since you
            reviewed it, nothing is written.
          </p>
          <div
            onKeyDown={(event) => {
              if (event.key === 'Enter' && canApply) void apply();
            }}
          >
            <TypedConfirmation
              word={word}
              typed={typed}
              onTyped={setTyped}
              label={boldWordLabel(word)}
              disabled={dialog.busy}
            />
          </div>
          {dialog.busy && (
            <UnderWay what={'Applying ' + (run === null ? 'the intake' : countWithNoun(recordsIn(run), 'record')) + '…'} />
          )}
          <AlertLine text={dialog.error} />
          <div class="dialog-buttons">
            <button type="button" class="button secondary" disabled={dialog.busy} onClick={() => setDialog(null)}>
              Cancel
            </button>
            <button type="button" class="button" disabled={!canApply} onClick={() => void apply()}>
              Apply — all or nothing
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
