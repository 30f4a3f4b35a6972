import { render } from 'preact';
import { followEventStream, installEventEntry, listen } from './bridge/events';
import { inWindow, transport } from './bridge/transport';
import { call, reportWindowErrors } from './client/client';
import { followAppearance } from './root/appearance';
import { OuterBoundary } from './root/boundaries';
import { PlaceBinding } from './root/PlaceBinding';
import { PlaceStore } from './root/place';
import { StartupGate } from './root/StartupGate';
import { nextZoom, storedZoom, zoomKey } from './root/zoom';
import './style/page.css';

function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function applyZoom(factor: number): void {
  transport()
    .setZoom(factor)
    .catch((error: unknown) => console.warn('the zoom could not be applied', error));
}

// The start of the page, in this order: window error reports, the walk-through question (which
// this program always answers "not in this build"), the zoom, then the gate, the place binding and
// the root.
reportWindowErrors();
installEventEntry();
if (!inWindow()) followEventStream();
followAppearance();
call('walk_script').catch(() => {});

const storage = localStorageOrNull();
let zoom = storedZoom(storage?.getItem(zoomKey) ?? null);
applyZoom(zoom);
listen('view-zoom', (payload) => {
  if (payload !== 'in' && payload !== 'out' && payload !== 'actual') return;
  zoom = nextZoom(zoom, payload);
  try {
    storage?.setItem(zoomKey, String(zoom));
  } catch {
    // The zoom still applies for this run.
  }
  applyZoom(zoom);
});

render(
  <OuterBoundary>
    <StartupGate>
      <PlaceBinding store={new PlaceStore(storage)} />
    </StartupGate>
  </OuterBoundary>,
  document.getElementById('root')!,
);
