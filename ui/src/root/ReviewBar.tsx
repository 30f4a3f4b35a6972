import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call, onWorkspaceMoved } from '../client/client';
import { AlertLine } from '../shared/fields';
import { isPlanMismatch } from '../client/sentences';
import { Dialog } from '../shared/Dialog';
import { TypedConfirmation, useConfirmationWord } from '../shared/confirm';
import { countWithNoun, dateTime } from '../shared/format';
import { readPromotionPlan, useStagedReview, type PlanEntry } from '../shared/promotion';
import { planWorks, reviewSentence } from '../shared/review';

interface SavedCopy {
  id: string;
  created_at: string;
  rolled_back_at: string | null;
}

const badges: Record<PlanEntry['kind'], [string, string]> = {
  Added: ['new', 'badge green'],
  Overwritten: ['replaces', 'badge orange'],
  Deleted: ['removes', 'badge red'],
  Unchanged: ['already current', 'badge grey'],
};

export function pendingText(pending: number): string {
  if (pending === 0) return 'No pending changes. The collection matches your workspace.';
  return pending + (pending === 1 ? ' change' : ' changes') + ' waiting in your workspace';
}

// What the review leads with: the works added, changed and left alone, then the changes of
// collections and release files, which name no work.
export function leadOf(works: ReturnType<typeof planWorks>) {
  const others =
    works.other_changes > 0 ? countWithNoun(works.other_changes, 'change') + ' to collections and release files' : '';
  if (works.works_added + works.works_changed + works.works_unchanged === 0) {
    return <b>{others + '; no work changes.'}</b>;
  }
  return (
    <>
      <b>{reviewSentence(works)}</b>
      {others !== '' && ' ' + others.charAt(0).toUpperCase() + others.slice(1) + '.'}
    </>
  );
}

// The bar under the banners: how many single changes wait in the workspace, and the dialog that
// reviews them and adds them to the collection in one step.
export function ReviewBar(props: { librariesChanged: () => void }) {
  const [pending, setPending] = useState<number | null>(null);
  const [open, setOpen] = useState(false);
  // Only the newest read sets the count, so a poll sent before a change was staged cannot put the
  // older count back after the read that follows the staging.
  const readSeq = useRef(0);
  const readCount = useCallback(() => {
    const mine = ++readSeq.current;
    call<{ pending?: unknown }>('workspace_status')
      .then((status) => {
        if (mine === readSeq.current && typeof status?.pending === 'number') setPending(status.pending);
      })
      .catch(() => {});
  }, []);
  useEffect(() => {
    readCount();
    const poll = window.setInterval(readCount, 4000);
    // A change staged, discarded, added or undone anywhere on the page shows here as soon as it answers.
    const stop = onWorkspaceMoved(readCount);
    return () => {
      window.clearInterval(poll);
      stop();
    };
  }, [readCount]);
  // A screen that shows a staged change offers to open this review.
  useEffect(() => {
    const open = () => setOpen(true);
    window.addEventListener('trezzolane:open-review', open);
    return () => window.removeEventListener('trezzolane:open-review', open);
  }, []);
  const count = pending ?? 0;
  return (
    <div class="review-bar">
      <span class={count === 0 ? 'review-dot' : 'review-dot waiting'} aria-hidden="true" />
      <span class="review-text">{pendingText(count)}</span>
      <button type="button" class="button" onClick={() => setOpen(true)}>
        {count === 0 ? 'Review history' : 'Review & add'}
      </button>
      {open && (
        <ReviewDialog
          onClose={() => setOpen(false)}
          setPending={setPending}
          readCount={readCount}
          librariesChanged={props.librariesChanged}
        />
      )}
    </div>
  );
}

function ReviewDialog(props: {
  onClose: () => void;
  setPending: (n: number) => void;
  readCount: () => void;
  librariesChanged: () => void;
}) {
  const word = useConfirmationWord();
  const staged = useStagedReview(props.librariesChanged);
  const plan = staged.review;
  const [copies, setCopies] = useState<SavedCopy[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const [nextPlan, nextCopies] = await Promise.all([
        readPromotionPlan(),
        call<SavedCopy[]>('promotion_snapshots'),
      ]);
      if (!live.current) return;
      staged.show(nextPlan);
      setCopies(Array.isArray(nextCopies) ? nextCopies : []);
      props.setPending(nextPlan.entries.length);
    } catch {
      if (live.current) setError('The changes could not be loaded. Nothing was changed. Try again.');
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps -- of the props only setPending is read; show is a state setter
  }, [props.setPending]);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, when the bar is shown
  }, []);

  const add = async () => {
    if (plan === null) return;
    setBusy(true);
    setError(null);
    try {
      const outcome = await staged.promote('stay');
      setDone(
        'Added to the collection. ' + (outcome?.summary ?? '') + '. A saved copy was made first, so you can undo this.',
      );
      await load();
      props.readCount();
    } catch (failure) {
      setError(
        isPlanMismatch(failure)
          ? 'The collection changed since you reviewed this, so nothing was added. Check the changes below, then add them again.'
          : 'Nothing was added to the collection. Try again.',
      );
      await load();
    } finally {
      setBusy(false);
    }
  };

  const undo = async (snapshotId: string) => {
    setBusy(true);
    setError(null);
    try {
      await call('promotion_rollback', { snapshotId });
      props.librariesChanged();
      setDone('Undone. The collection is as it was.');
      await load();
    } catch {
      setError('The undo did not happen. Nothing was changed. Try again.');
    } finally {
      setBusy(false);
    }
  };

  const [discardingAll, setDiscardingAll] = useState(false);
  const discard = async (seq: number | null) => {
    setError(null);
    setDiscardingAll(false);
    try {
      if (seq === null) await call('discard_all_staged');
      else await call('discard_staged_change', { seq });
    } catch {
      setError(
        seq === null
          ? 'The changes could not be discarded. Try again.'
          : 'That change could not be discarded. Try again.',
      );
    }
    // A screen that shows the staged change (the Work screen's waiting correction) reads it again.
    props.librariesChanged();
    await load();
    props.readCount();
  };

  const changing = plan === null ? 0 : plan.added + plan.overwritten + plan.deleted;
  const works = plan === null ? null : planWorks(plan.entries);
  const canAdd = !busy && changing > 0 && staged.confirmed(word);
  return (
    <Dialog title="Review what would change" class="review-dialog" onClose={props.onClose}>
        <p class="lead">
          Your originals are never touched. You are working on a copy. Nothing below has reached the collection yet.
        </p>
        <AlertLine text={error} />
        {done !== null && (
          <div class="notice" role="status">
            {done}
          </div>
        )}
        {plan !== null && (
          <>
            {works !== null && plan.entries.length > 0 && <p class="review-lead">{leadOf(works)}</p>}
            <p class="plan-summary">{plan.summary}</p>
            {plan.entries.length === 0 ? (
              <p class="muted">Nothing is waiting for review.</p>
            ) : (
              <ul class="plan-entries">
                {plan.entries.map((entry) => {
                  const [text, badgeClass] = badges[entry.kind] ?? ['', 'badge grey'];
                  return (
                    <li key={entry.seq} class="plan-entry">
                      <span class={badgeClass}>{text}</span>
                      <span class="plan-subject">{entry.subject === '' ? 'The library' : entry.subject}</span>
                      {typeof entry.standing === 'string' && entry.standing !== '' && (
                        <span class="plan-standing">{'Today: ' + entry.standing.replaceAll('_', ' ')}</span>
                      )}
                      <span class="plan-description">{entry.description}</span>
                      <button type="button" class="button secondary" onClick={() => void discard(entry.seq)}>
                        Discard
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
          </>
        )}
        <TypedConfirmation word={word} typed={staged.typed} onTyped={staged.setTyped} />
        <div class="dialog-buttons">
          <button type="button" class="button" disabled={!canAdd} onClick={() => void add()}>
            {busy ? 'Working…' : 'Apply these changes'}
          </button>
          <button
            type="button"
            class="button secondary"
            disabled={busy || plan === null || plan.entries.length === 0}
            onClick={() => setDiscardingAll(true)}
          >
            Discard all
          </button>
          <button type="button" class="button secondary" onClick={props.onClose}>
            Close
          </button>
        </div>
        {discardingAll && plan !== null && plan.entries.length > 0 && (
          <div class="callout" role="alertdialog" aria-label="Discard all changes">
            <p>
              {'Discard all ' +
                countWithNoun(plan.entries.length, 'change') +
                ' listed above? ' +
                (plan.entries.length === 1 ? 'It goes' : 'They all go') +
                ' from your workspace and nothing of ' +
                (plan.entries.length === 1 ? 'it' : 'them') +
                ' reaches the collection. A discarded change cannot be brought back.'}
            </p>
            <div class="chips">
              <button type="button" class="button" disabled={busy} onClick={() => void discard(null)}>
                {'Discard ' + countWithNoun(plan.entries.length, 'change')}
              </button>
              <button type="button" class="button secondary" onClick={() => setDiscardingAll(false)}>
                Keep them
              </button>
            </div>
          </div>
        )}
        <p class="footnote muted">
          A saved copy is made automatically before anything is applied, and the whole change lands together: all of
          it, or none of it.
        </p>
        {copies.length > 0 && (
          <section>
            <h3 class="headline">Changes you can undo</h3>
            <ul class="saved-copies">
              {copies.slice(0, 8).map((copy) => (
                <li key={copy.id}>
                  {'Saved copy from ' + dateTime(copy.created_at)}{' '}
                  {copy.rolled_back_at !== null && copy.rolled_back_at !== undefined ? (
                    <span class="badge grey">undone</span>
                  ) : (
                    <button type="button" class="button secondary" disabled={busy} onClick={() => void undo(copy.id)}>
                      Undo
                    </button>
                  )}
                </li>
              ))}
            </ul>
          </section>
        )}
    </Dialog>
  );
}
