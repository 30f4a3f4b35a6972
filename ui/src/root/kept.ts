import { useCallback, useState } from 'preact/hooks';
import type { KeptSlot } from './screens';

// A value a screen keeps across reloads: it starts from the place record of the library current
// when the screen opened, and each change is written there (an unchanged default never is).
export function useKept<T>(
  keep: <V>(name: string, fallback: V) => KeptSlot<V>,
  name: string,
  fallback: T,
): [T, (value: T) => void] {
  const [slot] = useState(() => keep(name, fallback));
  const [value, setValue] = useState<T>(slot.initial);
  const set = useCallback(
    (next: T) => {
      setValue(next);
      slot.write(next);
    },
    [slot],
  );
  return [value, set];
}
