import { useEffect, useRef } from 'preact/hooks';
import type { Inputs } from 'preact/hooks';

export interface LoadHandlers<T> {
  // The answer of the newest load, while the view is still shown.
  onAnswer: (answer: T) => void;
  // Its failure (or one thrown by onAnswer), under the same rule; without it a failure is dropped.
  onFailure?: (failure: unknown) => void;
}

// Loads again whenever `inputs` change. An answer (or failure) reaches its handler only while it is
// the newest load of a view still shown: one that arrives after the inputs changed or after the view
// closed is dropped. The handlers are the latest the view rendered with. A load answers null when
// there is nothing to load for these inputs; what it does before its first wait runs at once.
export function useLoad<T>(load: () => Promise<T> | null, inputs: Inputs, handlers: LoadHandlers<T>): void {
  const latest = useRef({ load, handlers });
  // Runs before the load below on every commit, so the load and its handlers are the newest ones.
  useEffect(() => {
    latest.current = { load, handlers };
  });
  useEffect(() => {
    let current = true;
    const asked = latest.current.load();
    if (asked === null) return;
    asked
      .then((answer) => {
        if (current) latest.current.handlers.onAnswer(answer);
      })
      .catch((failure: unknown) => {
        if (current) latest.current.handlers.onFailure?.(failure);
      });
    return () => {
      current = false;
    };
    // The inputs are the caller's: the load reads what they name.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, inputs);
}
