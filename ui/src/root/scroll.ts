import type { PlaceStore } from './place';

// The key under which an element's scroll position is remembered: "window" for the document's own
// scrolling element, else the JSON text of [tag name, class attribute, index among the elements
// with the same tag name and class attribute].
export function scrollKey(element: Element): string {
  if (element === document.scrollingElement) return 'window';
  const tag = element.tagName;
  const classes = element.getAttribute('class');
  const alike = [...document.getElementsByTagName(tag)].filter((other) => other.getAttribute('class') === classes);
  return JSON.stringify([tag, classes, alike.indexOf(element)]);
}

function elementFor(key: string): Element | null {
  if (key === 'window') return document.scrollingElement;
  try {
    const [tag, classes, index] = JSON.parse(key) as [string, string | null, number];
    const alike = [...document.getElementsByTagName(tag)].filter((other) => other.getAttribute('class') === classes);
    return alike[index] ?? null;
  } catch {
    return null;
  }
}

// Restores the positions stored when the page started (every 100 ms, at most 100 times, until each
// element is within 2 pixels), stops at the first wheel, pointer press or key press, and from then
// on stores every scroll of any element.
export function startScrollMemory(store: PlaceStore): void {
  const pending = new Map<string, number>();
  for (const [key, position] of Object.entries(store.read().scroll)) {
    if (position > 0) pending.set(key, position);
  }
  let attempts = 0;
  let timer: number | undefined;
  const cancel = () => {
    pending.clear();
    if (timer !== undefined) window.clearInterval(timer);
    timer = undefined;
  };
  const restore = () => {
    attempts += 1;
    for (const [key, position] of [...pending]) {
      const element = elementFor(key);
      if (element === null) continue;
      element.scrollTop = position;
      if (Math.abs(element.scrollTop - position) <= 2) pending.delete(key);
    }
    if (pending.size === 0 || attempts >= 100) cancel();
  };
  if (pending.size > 0) timer = window.setInterval(restore, 100);
  for (const type of ['wheel', 'pointerdown', 'keydown']) {
    window.addEventListener(type, cancel, { capture: true, passive: true });
  }
  document.addEventListener(
    'scroll',
    (event) => {
      const target = event.target === document ? document.scrollingElement : (event.target as Element | null);
      if (target === null) return;
      const key = scrollKey(target);
      if (pending.has(key)) return;
      store.update((record) => ({ ...record, scroll: { ...record.scroll, [key]: target.scrollTop } }));
    },
    { capture: true, passive: true },
  );
}
