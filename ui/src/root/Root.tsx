import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../bridge/events';
import { call } from '../client/client';
import { shownSentence } from '../client/sentences';
import { currentLibraryId, type AppConfig, type LibraryList, type LibraryStatus } from './library';
import { onAppearanceChange, prefersLight } from './appearance';
import { LibraryGate } from './LibraryGate';
import { NavBar } from './NavBar';
import { initialScreen, movedTo, type PlaceStore } from './place';
import { ScreenBoundary } from './boundaries';
import { screenInfo, screenViews, type OpenWork, type ScreenId } from './screens';

export const libraryChangedEvent = 'trezzolane:library-changed';

// The frame of the page: the current screen under the navigation bar, the per-library place, the
// callbacks with which one screen leads to another, and the appearance.
export function Root({ store }: { store: PlaceStore }) {
  const [screen, setScreen] = useState<ScreenId>(() => initialScreen(store.read()));
  const [openWork, setOpenWork] = useState<OpenWork | null>(() => {
    const record = store.read();
    return initialScreen(record) === 'work' ? (record.work ?? null) : null;
  });
  const [, setAppConfig] = useState<AppConfig | null>(null);
  const [list, setList] = useState<LibraryList | null>(null);
  const [status, setStatus] = useState<LibraryStatus | null>(null);
  const [librarySelection, setLibrarySelection] = useState<string | null>(null);
  const [, setReleaseInitialCollection] = useState<string | null>(null);
  const [, setLibraryInitialFilter] = useState<unknown>(null);
  const [libraryNotice, setLibraryNotice] = useState<string | null>(null);
  const [light, setLight] = useState(prefersLight);
  const generation = useRef(0);

  const rereadLibraries = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const next = await call<LibraryList>('library_list');
      if (mine !== generation.current) return;
      store.bind(currentLibraryId(next));
      setList(next);
      if (currentLibraryId(next) === null) {
        setStatus(null);
        return;
      }
      const nextStatus = await call<LibraryStatus>('library_status');
      if (mine === generation.current) setStatus(nextStatus);
    } catch {
      if (mine !== generation.current) return;
      setList(null);
      setStatus(null);
    }
  }, [store]);

  // A switch that only switches clears what was handed to the Library and Release files screens.
  const switchClearing = useCallback((next: ScreenId) => {
    setLibraryInitialFilter(null);
    setReleaseInitialCollection(null);
    setScreen(next);
  }, []);

  useEffect(() => {
    void rereadLibraries();
    call<AppConfig>('app_config')
      .then(setAppConfig)
      .catch(() => {});
    const onLibraryChanged = () => void rereadLibraries();
    window.addEventListener(libraryChangedEvent, onLibraryChanged);
    const stopSupport = listen('contact-support', () => switchClearing('curator-settings'));
    const stopAppearance = onAppearanceChange(setLight);
    return () => {
      window.removeEventListener(libraryChangedEvent, onLibraryChanged);
      stopSupport();
      stopAppearance();
    };
  }, [rereadLibraries, switchClearing]);

  const currentId = currentLibraryId(list);
  useEffect(() => {
    store.update((record) => movedTo(record, screen, openWork));
  }, [store, screen, openWork, currentId]);

  const send = useCallback(async (selectionId: string | null) => {
    setLibraryNotice(null);
    let groupId: string | null = null;
    try {
      const page = await call<{ rows?: { group_id?: string }[] }>('groups_page', { limit: 1 });
      groupId = page?.rows?.[0]?.group_id ?? null;
      if (selectionId !== null && groupId !== null) {
        await call('stage_group_from_selection', { groupId, selectionId, mode: 'append' });
      }
    } catch (failure) {
      setLibraryNotice(
        shownSentence(
          'The selection was not added to the collection, so Release files was not opened. Try again.',
          failure,
        ),
      );
      return;
    }
    if (groupId === null) {
      setLibraryNotice('There is no collection to write a release file for yet. Make one in Collections first.');
      return;
    }
    setReleaseInitialCollection(groupId);
    setScreen('send');
  }, []);

  const info = screenInfo(screen);
  const View = screenViews[screen];
  const colorMode = light ? 'light' : 'dark';
  const view =
    View === undefined ? null : (
      <ScreenBoundary key={screen} name={info.name}>
        <View
          colorMode={colorMode}
          navigate={switchClearing}
          openWork={(workId, returnTo) => {
            setOpenWork({ workId, returnTo });
            setScreen('work');
          }}
          send={(selectionId) => void send(selectionId)}
          librarySelection={librarySelection}
          setLibrarySelection={setLibrarySelection}
          openWorkId={openWork?.workId ?? null}
        />
      </ScreenBoundary>
    );

  return (
    <div class="frame">
      <div class="main-column">
        <NavBar
          screen={screen}
          status={status}
          onBack={() => {
            setScreen(openWork?.returnTo ?? 'library');
            setOpenWork(null);
          }}
        />
        {screen === 'library' && libraryNotice !== null && (
          <div class="alert banner" role="alert">
            {libraryNotice}
          </div>
        )}
        <main class="screen">
          {info.gated && view !== null ? (
            <LibraryGate screen={screen} onOpenSettings={() => switchClearing('curator-settings')}>
              {view}
            </LibraryGate>
          ) : (
            view
          )}
        </main>
      </div>
    </div>
  );
}
