import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { call } from '../client/client';
import { useLoad } from '../shared/load';
import { EmptyState } from '../shared/StateBoxes';
import { currentLibraryId } from './library';
import type { ScreenId } from './screens';

// In front of the screens that need an open library. Asks library_list each time the screen
// changes; shows the screen while the answer is outstanding or when the call fails.
export function LibraryGate(props: { screen: ScreenId; onOpenSettings: () => void; children: ComponentChildren }) {
  const [noLibrary, setNoLibrary] = useState(false);
  useLoad(
    () => {
      setNoLibrary(false);
      return call('library_list');
    },
    [props.screen],
    { onAnswer: (list) => setNoLibrary(currentLibraryId(list) === null) },
  );
  if (noLibrary) {
    return (
      <EmptyState
        title="No library open"
        message="A library is a folder on this computer that holds one collection’s works, facts and pictures. Create one or add an existing one in Settings, and this screen fills from it."
        action="Open Settings"
        onAction={props.onOpenSettings}
      />
    );
  }
  return <>{props.children}</>;
}
