// Events pushed by the program ("view-zoom", "contact-support", "runner-progress"). The desktop
// shell delivers them by calling window.__tc_emit(name, payload); the test host streams them at
// /events and the page hands each to the same entry, so both hosts share one entry point.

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

// The test host's stream of events: each message's data is {"name": ..., "payload": ...}. The
// browser reconnects by itself when the stream breaks.
export function followEventStream(): void {
  if (typeof EventSource === 'undefined') return;
  const stream = new EventSource('/events');
  stream.onmessage = (message: MessageEvent<string>) => {
    let event: { name?: unknown; payload?: unknown };
    try {
      event = JSON.parse(message.data) as { name?: unknown; payload?: unknown };
    } catch {
      return;
    }
    if (typeof event?.name === 'string') window.__tc_emit?.(event.name, event.payload);
  };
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
