// Asking the program for a work's thumbnail. thumb_path answers the thumbnail's path, null when the
// work has no picture to show, or {busy: true} when the thumbnail is still to be made and the
// program is making as many as it takes at once: the page then asks again a little later, for as
// long as it still shows the picture.

import { inWindow } from '../bridge/transport';

export interface TooBusy {
  busy: true;
}

export type ThumbAnswer = string | null | TooBusy;

// How long the page waits before asking again for a thumbnail the program was too busy for.
export const askAgainMs = 1500;

export function tooBusy(answer: unknown): answer is TooBusy {
  return typeof answer === 'object' && answer !== null && (answer as { busy?: unknown }).busy === true;
}

// How many asks for thumbnails may be under way at once. The asks beyond wait in order for one to
// end; an ask whose picture is no longer wanted when its turn comes passes the turn on unasked.
export class AskSlots {
  private running = 0;
  private readonly queue: { wanted: () => boolean; start: (go: boolean) => void }[] = [];

  constructor(private readonly limit: number) {}

  // True once a slot is held (give it back with release()); false, holding none, when the picture
  // is no longer wanted by the time one is free.
  take(wanted: () => boolean): Promise<boolean> {
    if (this.running < this.limit) {
      this.running += 1;
      return Promise.resolve(true);
    }
    return new Promise((start) => this.queue.push({ wanted, start }));
  }

  release(): void {
    for (let next = this.queue.shift(); next !== undefined; next = this.queue.shift()) {
      if (next.wanted()) {
        next.start(true);
        return;
      }
      next.start(false);
    }
    this.running -= 1;
  }
}

// The test host answers the page over HTTP/1.1, where the browser keeps at most six connections to
// one host, one of them carrying the program's events. An ask for a thumbnail still to be made holds
// its connection until the picture is decoded, seconds for a large master, so there the page asks
// for at most two at once (as many as the program decodes) and leaves the other connections to its
// commands and pictures. The desktop window's bridge has no such bound.
export const asksAtOnceOverHttp = 2;

let shared: AskSlots | null = null;

function sharedSlots(): AskSlots {
  if (shared === null) {
    shared = new AskSlots(typeof window !== 'undefined' && inWindow() ? Infinity : asksAtOnceOverHttp);
  }
  return shared;
}

// Asks with `ask` until the answer is not busy, waiting `askAgainMs` with `wait` before each new
// ask, while `wanted` holds: the path, or null for no picture (and once the picture is no longer
// wanted). Each ask holds one of `slots` while it is under way.
export async function askThumb(
  ask: () => Promise<unknown>,
  wanted: () => boolean,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => window.setTimeout(resolve, ms)),
  slots: AskSlots = sharedSlots(),
): Promise<string | null> {
  for (;;) {
    if (!(await slots.take(wanted))) return null;
    let answer: unknown;
    try {
      answer = await ask();
    } finally {
      slots.release();
    }
    if (!tooBusy(answer)) return typeof answer === 'string' && answer !== '' ? answer : null;
    if (!wanted()) return null;
    await wait(askAgainMs);
    if (!wanted()) return null;
  }
}
