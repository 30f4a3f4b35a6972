import { useState } from 'preact/hooks';
import { call } from '../client/client';
import { countWithNoun } from '../shared/format';
import { useLoad } from '../shared/load';
import { runHeading, waitsForReview, type ImportRun } from './model';

// A line that says a bring-in is read whole and waits for review, with the way to it: the review
// and its apply or discard are on the Bring in screen. Nothing shows without one, or when the runs
// cannot be read.
export function WaitingBringIn(props: { onOpen: () => void }) {
  const [waiting, setWaiting] = useState<ImportRun | null>(null);
  useLoad(() => call<ImportRun[]>('import_runs'), [], {
    onAnswer: (runs) => setWaiting(Array.isArray(runs) ? (runs.find(waitsForReview) ?? null) : null),
    onFailure: () => setWaiting(null),
  });
  if (waiting === null) return null;
  return (
    <div class="notice waiting-bringin" role="status">
      <span>
        {'A bring-in is waiting for your review: ' +
          runHeading(waiting) +
          ', ' +
          countWithNoun(waiting.rows_in, 'record') +
          ' to review. Nothing of it is in the library until you apply it.'}
      </span>{' '}
      <button type="button" class="button secondary" onClick={props.onOpen}>
        Review it in Bring in
      </button>
    </div>
  );
}
