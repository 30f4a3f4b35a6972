// Events pushed by the program ("view-zoom", "contact-support", "runner-progress"). The desktop
// shell delivers them by calling window.__tc_emit(name, payload); the test host's pages are driven
// the same way, so both hosts share one entry point.

type Listener = (payload: unknown) => void;

const listeners = new Map<string, Set<Listener>>();

declare global {
  interface Window {
    __tc_emit?: (name: string, payload: unknown) => void;
  }
}

export function emit(name: string, payload: unknown): void {
  for (const listener of [...(listeners.get(name) ?? [])]) {
    listener(payload);
  }
}

export function installEventEntry(): void {
  window.__tc_emit = emit;
}

// Answers the function that stops listening.
export function listen(name: string, listener: Listener): () => void {
  let set = listeners.get(name);
  if (set === undefined) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(listener);
  return () => {
    set.delete(listener);
  };
}
