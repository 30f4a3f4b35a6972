import { useEffect, useState } from 'preact/hooks';
import { call } from '../client/client';
import { currentLibraryId } from './library';
import type { PlaceStore } from './place';
import { startScrollMemory } from './scroll';
import { Root } from './Root';

// Binds the place record to the current library before the root is drawn; when library_list fails
// no library is bound and the page opens on the Library screen.
export function PlaceBinding({ store }: { store: PlaceStore }) {
  const [bound, setBound] = useState(false);
  useEffect(() => {
    let live = true;
    call('library_list')
      .then((list) => store.bind(currentLibraryId(list)))
      .catch(() => store.bind(null))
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
