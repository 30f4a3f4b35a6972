// Asking the program for a work's thumbnail. thumb_path answers the thumbnail's path, null when the
// work has no picture to show, or {busy: true} when the thumbnail is still to be made and the
// program is making as many as it takes at once: the page then asks again a little later, for as
// long as it still shows the picture.

export interface TooBusy {
  busy: true;
}

export type ThumbAnswer = string | null | TooBusy;

// How long the page waits before asking again for a thumbnail the program was too busy for.
export const askAgainMs = 1500;

export function tooBusy(answer: unknown): answer is TooBusy {
  return typeof answer === 'object' && answer !== null && (answer as { busy?: unknown }).busy === true;
}

// Asks with `ask` until the answer is not busy, waiting `askAgainMs` with `wait` before each new
// ask, while `wanted` holds: the path, or null for no picture (and once the picture is no longer
// wanted).
export async function askThumb(
  ask: () => Promise<unknown>,
  wanted: () => boolean,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => window.setTimeout(resolve, ms)),
): Promise<string | null> {
  for (;;) {
    const answer = await ask();
    if (!tooBusy(answer)) return typeof answer === 'string' && answer !== '' ? answer : null;
    if (!wanted()) return null;
    await wait(askAgainMs);
    if (!wanted()) return null;
  }
}
