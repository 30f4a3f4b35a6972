import { useState } from 'preact/hooks';
import { call } from '../client/client';
import { confirmationMatches } from './confirm';

// The plan the curator reviews before the staged changes are written: its hash is what promote
// checks, so a library that changed since the review writes nothing.
export interface ReviewedPlan {
  hash: string;
  summary: string;
}

export interface StagedReview {
  // The plan under review, null while nothing is being reviewed.
  review: ReviewedPlan | null;
  typed: string;
  setTyped: (typed: string) => void;
  // Whether the typed text matches the word, judged anew on every render.
  confirmed: (word: string) => boolean;
  // Stages the change (when one is given), then reads the plan to review; the typed text starts
  // empty. A failure leaves the review as it was and is handed to the caller.
  prepare: (stage?: () => Promise<unknown>) => Promise<ReviewedPlan>;
  // Writes exactly the reviewed plan; the review closes on success, stays open on a failure (handed
  // to the caller, who words it).
  promote: () => Promise<{ summary?: string }>;
  close: () => void;
}

// The one road from a staged change to the collection: stage, plan, typed confirmation, promote.
// Busy flags and sentences stay with each screen, since each words its own failures.
export function useStagedReview(): StagedReview {
  const [review, setReview] = useState<ReviewedPlan | null>(null);
  const [typed, setTyped] = useState('');

  const prepare = async (stage?: () => Promise<unknown>) => {
    if (stage !== undefined) await stage();
    const plan = await call<{ hash: string; summary?: string }>('promotion_plan');
    const reviewed = { hash: plan.hash, summary: plan.summary ?? '' };
    setTyped('');
    setReview(reviewed);
    return reviewed;
  };

  const promote = async () => {
    if (review === null) throw new Error('There is no reviewed plan to write.');
    const outcome = await call<{ summary?: string } | null>('promote', { reviewedHash: review.hash });
    setReview(null);
    return outcome ?? {};
  };

  return {
    review,
    typed,
    setTyped,
    confirmed: (word) => confirmationMatches(typed, word),
    prepare,
    promote,
    close: () => setReview(null),
  };
}
