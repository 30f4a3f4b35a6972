import { useState } from 'preact/hooks';
import { call } from '../client/client';
import { confirmationMatches } from './confirm';

// One staged change as the plan lists it.
export interface PlanEntry {
  seq: number;
  work_id?: string;
  target?: string;
  kind: 'Added' | 'Overwritten' | 'Deleted' | 'Unchanged';
  subject: string;
  standing?: string | null;
  description: string;
}

// The plan the curator reviews before the staged changes are written: its hash is what promote
// checks, so a library that changed since the review writes nothing.
export interface PromotionPlan {
  summary: string;
  entries: PlanEntry[];
  added: number;
  overwritten: number;
  deleted: number;
  hash: string;
}

// The staged changes as promote would write them.
export async function readPromotionPlan(): Promise<PromotionPlan> {
  const plan = await call<PromotionPlan>('promotion_plan');
  return { ...plan, summary: plan.summary ?? '' };
}

export interface StagedReview {
  // The plan under review, null while nothing is being reviewed.
  review: PromotionPlan | null;
  typed: string;
  setTyped: (typed: string) => void;
  // Whether the typed text matches the word, judged anew on every render.
  confirmed: (word: string) => boolean;
  // Stages the change (when one is given), then reads the plan to review; the typed text starts
  // empty. A failure leaves the review as it was and is handed to the caller.
  prepare: (stage?: () => Promise<unknown>) => Promise<PromotionPlan>;
  // Puts a plan read again (after a discard or a refused write) under review, keeping the typed text.
  show: (plan: PromotionPlan) => void;
  // Writes exactly the reviewed plan and tells the frame the library changed. On success the review
  // closes, or with 'stay' keeps the written plan until the caller reads it again; a failure leaves
  // it open and goes to the caller, who words it.
  promote: (after?: 'close' | 'stay') => Promise<{ summary?: string }>;
  close: () => void;
}

// The one road from a staged change to the collection: stage, plan, typed confirmation, promote.
// Busy flags and sentences stay with each screen, since each words its own failures.
export function useStagedReview(librariesChanged: () => void): StagedReview {
  const [review, setReview] = useState<PromotionPlan | null>(null);
  const [typed, setTyped] = useState('');

  const prepare = async (stage?: () => Promise<unknown>) => {
    if (stage !== undefined) await stage();
    const reviewed = await readPromotionPlan();
    setTyped('');
    setReview(reviewed);
    return reviewed;
  };

  const promote = async (after: 'close' | 'stay' = 'close') => {
    if (review === null) throw new Error('There is no reviewed plan to write.');
    const outcome = await call<{ summary?: string } | null>('promote', { reviewedHash: review.hash });
    librariesChanged();
    if (after === 'close') setReview(null);
    return outcome ?? {};
  };

  return {
    review,
    typed,
    setTyped,
    confirmed: (word) => confirmationMatches(typed, word),
    prepare,
    show: setReview,
    promote,
    close: () => setReview(null),
  };
}
