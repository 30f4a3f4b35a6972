import { useEffect, useState } from 'preact/hooks';
import { openLibrary } from '../client/client';
import type { PlaceStore } from './place';
import { startScrollMemory } from './scroll';
import { Root } from './Root';

// Binds the place record to the current library before the root is drawn; when library_list fails
// no library is bound and the page opens on the Library screen.
export function PlaceBinding({ store }: { store: PlaceStore }) {
  const [bound, setBound] = useState(false);
  useEffect(() => {
    let live = true;
    openLibrary
      .refresh({ withStatus: false })
      .then((failure) => store.bind(failure === null ? openLibrary.view().id : null))
      .finally(() => {
        if (!live) return;
        startScrollMemory(store);
        setBound(true);
      });
    return () => {
      live = false;
    };
  }, [store]);
  return bound ? <Root store={store} /> : null;
}
