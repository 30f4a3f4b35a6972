export type ScreenId =
  | 'library'
  | 'collections'
  | 'bringin'
  | 'enrich'
  | 'send'
  | 'completeness'
  | 'curator-history'
  | 'curator-settings'
  | 'help'
  | 'work';

export interface ScreenInfo {
  id: ScreenId;
  name: string;
  gated: boolean; // the library gate stands in front of the screen
}

// In sidebar order; `work` is reached only from a work.
export const screens: readonly ScreenInfo[] = [
  { id: 'library', name: 'Library', gated: false },
  { id: 'collections', name: 'Collections', gated: true },
  { id: 'bringin', name: 'Bring in', gated: true },
  { id: 'enrich', name: 'Enrich', gated: true },
  { id: 'send', name: 'Release files', gated: true },
  { id: 'completeness', name: 'Completeness', gated: true },
  { id: 'curator-history', name: 'History', gated: true },
  { id: 'curator-settings', name: 'Settings', gated: false },
  { id: 'help', name: 'Help', gated: false },
  { id: 'work', name: 'Work', gated: true },
];

export function isScreenId(value: unknown): value is ScreenId {
  return screens.some((screen) => screen.id === value);
}

export function screenInfo(id: ScreenId): ScreenInfo {
  return screens.find((screen) => screen.id === id) ?? screens[0]!;
}

export interface OpenWork {
  workId: string;
  returnTo: ScreenId;
}

// A screen's kept value in the place record: where it starts, and how a change is written.
export interface KeptSlot<T> {
  initial: T;
  write: (value: T) => void;
}

// A catalogue filter as the page builds it; the program owns its keys.
export type CatalogFilter = Record<string, unknown>;

// What the root hands to every screen; each screen reads the callbacks it needs.
export interface ScreenProps {
  colorMode: 'light' | 'dark';
  navigate: (screen: ScreenId) => void;
  openWork: (workId: string, returnTo: ScreenId) => void;
  send: (selectionId: string | null) => void;
  // Release files opened on a collection (the Collections screen's hand-over).
  openRelease: (groupId: string) => void;
  // The Library opened with a catalogue filter (Completeness).
  showInLibrary: (filter: CatalogFilter) => void;
  runEnrichment: (selectionId: string, count: number) => void;
  librarySelection: string | null;
  setLibrarySelection: (selectionId: string | null) => void;
  enrichSelection: { selectionId: string; count: number } | null;
  libraryInitialFilter: CatalogFilter | null;
  releaseInitialCollection: string | null;
  openWorkId: string | null;
  // The libraries changed here (one created, added or opened) or the open library did (a change
  // applied, undone or promoted, a work hidden): the frame reads them again, with the work count in
  // the header and the sidebar.
  librariesChanged: () => void;
  // Grows by one after each such change (and each staged change discarded in the Review & add
  // bar): a screen that shows what the change touches reads it again.
  changeRound: number;
  keep: <T>(name: string, fallback: T) => KeptSlot<T>;
}
