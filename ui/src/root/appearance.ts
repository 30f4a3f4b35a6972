// The page follows the system's light or dark appearance, dark being the default. The body carries
// the light class from the first moment (the start-up gate too) and whenever the system changes.
const lightQuery = '(prefers-color-scheme: light)';

export function prefersLight(): boolean {
  return window.matchMedia(lightQuery).matches;
}

// Calls back on every change; answers the function that stops listening.
export function onAppearanceChange(changed: (light: boolean) => void): () => void {
  const query = window.matchMedia(lightQuery);
  const listener = () => changed(query.matches);
  query.addEventListener('change', listener);
  return () => query.removeEventListener('change', listener);
}

export function followAppearance(): void {
  const apply = (light: boolean) => document.body.classList.toggle('light', light);
  apply(prefersLight());
  onAppearanceChange(apply);
}
