import { countWithNoun, gigabytes } from '../shared/format';
import { shownLabel, type LibraryStatus } from './library';
import { screenInfo, type ScreenId } from './screens';

export function navTitle(screen: ScreenId, status: LibraryStatus | null): string {
  const name = screenInfo(screen).name;
  if (status === null) return name;
  const label = shownLabel(status.info.label);
  if (screen === 'work') return status.info.name + (label === null ? '' : ' (' + label + ')') + ' / Work';
  return status.info.name + (label === null ? '' : ' ' + label) + ' / ' + name;
}

export function navMeta(status: LibraryStatus): string {
  const label = shownLabel(status.info.label);
  return (
    status.info.name +
    (label === null ? '' : ' ' + label) +
    ' library · ' +
    countWithNoun(status.works, 'work') +
    ' · ' +
    gigabytes(status.size_on_disk_bytes) +
    ' on this computer'
  );
}

export function NavBar(props: { screen: ScreenId; status: LibraryStatus | null; onBack: () => void }) {
  const meta = props.status === null ? null : navMeta(props.status);
  return (
    <header class="nav-bar">
      <div class="nav-title">
        {props.screen === 'work' && props.status !== null && (
          <button type="button" class="nav-back" aria-label="Back to previous screen" onClick={props.onBack}>
            ←
          </button>
        )}
        <h1 class="headline">{navTitle(props.screen, props.status)}</h1>
      </div>
      {meta !== null && (
        <div class="nav-meta footnote" title={meta}>
          {meta}
        </div>
      )}
    </header>
  );
}
