export const zoomSteps = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;
export const zoomKey = 'trezzolane.zoom';

// A stored zoom counts only when it is exactly one of the steps.
export function storedZoom(text: string | null): number {
  if (text === null) return 1;
  const value = Number(text);
  return (zoomSteps as readonly number[]).includes(value) ? value : 1;
}

export function nextZoom(current: number, direction: 'in' | 'out' | 'actual'): number {
  if (direction === 'actual') return 1;
  let place = (zoomSteps as readonly number[]).indexOf(current);
  if (place < 0) place = zoomSteps.indexOf(1);
  const moved = direction === 'in' ? place + 1 : place - 1;
  return zoomSteps[Math.min(Math.max(moved, 0), zoomSteps.length - 1)]!;
}
