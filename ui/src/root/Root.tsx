import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { listen } from '../bridge/events';
import { call, openLibrary } from '../client/client';
import { shownSentence } from '../client/sentences';
import type { AppConfig } from './library';
import { onAppearanceChange, prefersLight } from './appearance';
import { LibraryGate } from './LibraryGate';
import { NavBar } from './NavBar';
import { initialScreen, movedTo, type PlaceStore } from './place';
import { ScreenBoundary } from './boundaries';
import { firstGroupId } from './send';
import { Sidebar } from './Sidebar';
import { Banners } from './Banners';
import { ReviewBar } from './ReviewBar';
import { screenViews } from './views';
import { screenInfo, type CatalogFilter, type OpenWork, type ScreenId } from './screens';

// The frame of the page: the current screen under the navigation bar, the per-library place, the
// callbacks with which one screen leads to another, and the appearance.
export function Root({ store }: { store: PlaceStore }) {
  const [screen, setScreen] = useState<ScreenId>(() => initialScreen(store.read()));
  const [openWork, setOpenWork] = useState<OpenWork | null>(() => {
    const record = store.read();
    return initialScreen(record) === 'work' ? (record.work ?? null) : null;
  });
  const [appConfig, setAppConfig] = useState<AppConfig | null>(null);
  const [library, setLibrary] = useState(() => openLibrary.view());
  const [librarySelection, setLibrarySelection] = useState<string | null>(null);
  const [enrichSelection, setEnrichSelection] = useState<{ selectionId: string; count: number } | null>(null);
  const [releaseInitialCollection, setReleaseInitialCollection] = useState<string | null>(null);
  const [libraryInitialFilter, setLibraryInitialFilter] = useState<CatalogFilter | null>(null);
  const [libraryNotice, setLibraryNotice] = useState<string | null>(null);
  // Why the library pressed in the switcher did not open, while the one open before stays open.
  const [switchFailure, setSwitchFailure] = useState<string | null>(null);
  const [light, setLight] = useState(prefersLight);
  const [changeRound, setChangeRound] = useState(0);
  const configRound = useRef(0);
  const openWorkNow = useRef(openWork);
  openWorkNow.current = openWork;
  const shownFor = useRef(library.id);

  // The frame follows the open library. When another library is open, what belongs to the one
  // before goes in the same step: its open work (the Work screen goes back to where the work was
  // opened from), its selections and what was handed from one of its screens to another.
  useEffect(
    () =>
      openLibrary.subscribe((next) => {
        if (next.id !== shownFor.current) {
          shownFor.current = next.id;
          store.bind(next.id);
          const work = openWorkNow.current;
          setScreen((shownScreen) => (shownScreen === 'work' ? (work?.returnTo ?? 'library') : shownScreen));
          setOpenWork(null);
          setLibrarySelection(null);
          setEnrichSelection(null);
          setReleaseInitialCollection(null);
          setLibraryInitialFilter(null);
          setLibraryNotice(null);
          setSwitchFailure(null);
        }
        setLibrary(next);
      }),
    [store],
  );

  // The connection follows the libraries: a library created, added or opened connects.
  const readConfig = useCallback(() => {
    const mine = ++configRound.current;
    call<AppConfig>('app_config')
      .then((config) => {
        if (mine === configRound.current) setAppConfig(config);
      })
      .catch(() => {});
  }, []);
  useEffect(readConfig, [readConfig, library.number]);

  // Answers the failure when a call failed (list and status are then cleared), else null.
  const rereadLibraries = useCallback(async (): Promise<{ failure: unknown } | null> => {
    readConfig();
    const failure = await openLibrary.refresh();
    return failure === null ? null : { failure };
  }, [readConfig]);

  // A switch that only switches clears what was handed to the Library and Release files screens.
  const switchClearing = useCallback((next: ScreenId) => {
    setLibraryInitialFilter(null);
    setReleaseInitialCollection(null);
    setScreen(next);
  }, []);

  useEffect(() => {
    void openLibrary.refresh();
    const stopSupport = listen('contact-support', () => switchClearing('curator-settings'));
    const stopAppearance = onAppearanceChange(setLight);
    return () => {
      stopSupport();
      stopAppearance();
    };
  }, [switchClearing]);

  const currentId = library.id;
  useEffect(() => {
    store.update((record) => movedTo(record, screen, openWork));
  }, [store, screen, openWork, currentId]);

  const send = useCallback(async (selectionId: string | null) => {
    setLibraryNotice(null);
    let groupId: string | null;
    try {
      groupId = firstGroupId(await call('groups_page', { limit: 1 }));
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

  const keep = useCallback(<T,>(name: string, fallback: T) => store.kept(name, fallback), [store]);

  // A press in the switcher: when its library did not open, the page says so (the library open
  // before is still open, and stays on the page).
  const switchTo = useCallback(async (id: string) => {
    setSwitchFailure(null);
    const failure = await openLibrary.choose(id);
    if (failure === null) return;
    const view = openLibrary.view();
    const nameOf = (which: string | null) => view.list?.libraries.find((one) => one.id === which)?.name ?? null;
    const pressed = nameOf(id) ?? 'The library';
    const still = view.id !== id ? nameOf(view.id) : null;
    const said = pressed === 'The library' ? pressed : '“' + pressed + '”';
    setSwitchFailure(
      shownSentence(said + ' did not open' + (still === null ? '' : ', so “' + still + '” is still open') + '. Try again.', failure),
    );
  }, []);

  // A change applied, promoted, undone or discarded: the libraries are read again, and the screen
  // shown reads what it shows.
  const changed = useCallback(() => {
    setChangeRound((round) => round + 1);
    void rereadLibraries();
  }, [rereadLibraries]);

  const info = screenInfo(screen);
  // A screen is drawn afresh for another screen id and for another library, so it reads the new
  // library and its kept values from that library's place.
  const View = screenViews[screen];
  const colorMode = light ? 'light' : 'dark';
  const view =
    View === undefined ? null : (
      <ScreenBoundary key={screen + ' ' + (currentId ?? '')} name={info.name}>
        <View
          colorMode={colorMode}
          navigate={switchClearing}
          openWork={(workId, returnTo) => {
            setOpenWork({ workId, returnTo });
            setScreen('work');
          }}
          send={(selectionId) => void send(selectionId)}
          openRelease={(groupId) => {
            setReleaseInitialCollection(groupId);
            setLibraryInitialFilter(null);
            setScreen('send');
          }}
          showInLibrary={(filter) => {
            setLibraryInitialFilter(filter);
            setReleaseInitialCollection(null);
            setScreen('library');
          }}
          runEnrichment={(selectionId, count) => {
            setEnrichSelection({ selectionId, count });
            setScreen('enrich');
          }}
          librarySelection={librarySelection}
          setLibrarySelection={setLibrarySelection}
          enrichSelection={enrichSelection}
          libraryInitialFilter={libraryInitialFilter}
          releaseInitialCollection={releaseInitialCollection}
          openWorkId={openWork?.workId ?? null}
          librariesChanged={changed}
          changeRound={changeRound}
          keep={keep}
        />
      </ScreenBoundary>
    );

  return (
    <div class="frame">
      <Sidebar
        screen={screen}
        appConfig={appConfig}
        library={library}
        onNavigate={switchClearing}
        onLink={setScreen}
        onSwitch={(id) => void switchTo(id)}
        onReread={rereadLibraries}
      />
      <div class="main-column">
        <NavBar
          screen={screen}
          status={library.status}
          onBack={() => {
            setScreen(openWork?.returnTo ?? 'library');
            setOpenWork(null);
          }}
        />
        <Banners appConfig={appConfig} />
        {switchFailure !== null && (
          <div class="alert banner" role="alert">
            <span>{switchFailure}</span>
            <button type="button" class="button secondary" onClick={() => setSwitchFailure(null)}>
              OK
            </button>
          </div>
        )}
        <ReviewBar key={currentId ?? ''} librariesChanged={changed} />
        {screen === 'library' && libraryNotice !== null && (
          <div class="alert banner" role="alert">
            {libraryNotice}
          </div>
        )}
        <main class="screen">
          {info.gated ? (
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
