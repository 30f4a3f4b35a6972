import { AlertLine } from '../shared/fields';
import type { JSX, Ref } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { shownSentence } from '../client/sentences';
import { addExistingFolder, NewLibraryDialog } from '../libraries/NewLibraryDialog';
import { BrandMark } from '../shared/BrandMark';
import { countWithNoun } from '../shared/format';
import type { OpenLibraryView } from '../client/openLibrary';
import type { AppConfig, LibraryInfo } from './library';
import type { ScreenId } from './screens';

const stroke = {
  fill: 'none',
  stroke: 'currentColor',
  'stroke-width': 1.6,
  'stroke-linecap': 'round',
  'stroke-linejoin': 'round',
} as const;

function Icon({ children }: { children: JSX.Element | JSX.Element[] }) {
  return (
    <svg class="nav-icon" width="22" height="22" viewBox="0 0 24 24" aria-hidden="true" {...stroke}>
      {children}
    </svg>
  );
}

const icons: Record<string, JSX.Element> = {
  library: (
    <Icon>
      <rect x="4" y="4" width="7" height="9" rx="1.5" />
      <rect x="4" y="15" width="7" height="5" rx="1.5" />
      <rect x="13" y="4" width="7" height="5" rx="1.5" />
      <rect x="13" y="11" width="7" height="9" rx="1.5" />
    </Icon>
  ),
  collections: (
    <Icon>
      <path d="M8 5V4.5A1.5 1.5 0 0 1 9.5 3h10A1.5 1.5 0 0 1 21 4.5v10a1.5 1.5 0 0 1-1.5 1.5H19" />
      <rect x="3" y="7" width="14" height="14" rx="2" />
    </Icon>
  ),
  bringin: (
    <Icon>
      <path d="M12 3v12M7 10l5 5 5-5" />
      <path d="M4 20h16" />
    </Icon>
  ),
  enrich: (
    <Icon>
      <path d="M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8z" />
      <path d="M18 14l.9 2.1L21 17l-2.1.9L18 20l-.9-2.1L15 17l2.1-.9z" />
    </Icon>
  ),
  send: (
    <Icon>
      <path d="M7 17L17 7M9 7h8v8" />
    </Icon>
  ),
  completeness: (
    <Icon>
      <path d="M4 7h16M4 12h11M4 17h6" />
    </Icon>
  ),
  'curator-history': (
    <Icon>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M12 7.5V12l3 2" />
    </Icon>
  ),
  'curator-settings': (
    <Icon>
      <path d="M4 8h16M4 16h16" />
      <circle cx="9" cy="8" r="2.2" />
      <circle cx="15" cy="16" r="2.2" />
    </Icon>
  ),
  help: (
    <Icon>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M9.6 9.5a2.5 2.5 0 1 1 3.4 2.3c-.7.3-1 .8-1 1.5v.4" />
      <path d="M12 16.8v.2" />
    </Icon>
  ),
  libraries: (
    <Icon>
      <ellipse cx="12" cy="6" rx="7" ry="2.8" />
      <path d="M5 6v12c0 1.5 3.1 2.8 7 2.8s7-1.3 7-2.8V6" />
      <path d="M5 12c0 1.5 3.1 2.8 7 2.8s7-1.3 7-2.8" />
    </Icon>
  ),
};

// The navigation buttons, in sidebar order.
const navigation: readonly { id: ScreenId; label: string }[] = [
  { id: 'library', label: 'Library' },
  { id: 'collections', label: 'Collections' },
  { id: 'bringin', label: 'Bring in' },
  { id: 'enrich', label: 'Enrich' },
  { id: 'send', label: 'Release files' },
  { id: 'completeness', label: 'Completeness' },
  { id: 'curator-history', label: 'History' },
  { id: 'curator-settings', label: 'Settings' },
  { id: 'help', label: 'Help' },
];

export function LibraryBadge({ label }: { label: string | null | undefined }) {
  if (label === 'test') return <span class="badge filled-authority">test</span>;
  if (label === 'sample') return <span class="badge outlined">sample</span>;
  return null;
}

function connectionTitle(config: AppConfig): string {
  if (config.connected === true) return 'Connected to art DB';
  if (typeof config.connectError === 'string' && config.connectError !== '') return config.connectError;
  return 'Not connected';
}

interface SidebarProps {
  screen: ScreenId;
  appConfig: AppConfig | null;
  library: OpenLibraryView;
  onNavigate: (screen: ScreenId) => void;
  onLink: (screen: ScreenId) => void;
  onSwitch: (id: string) => void;
  onReread: () => Promise<{ failure: unknown } | null>;
}

export function Sidebar(props: SidebarProps) {
  const [open, setOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  // Closes the switcher; the focus goes back to the Libraries button when it was in the switcher
  // (which is about to go) or when asked, never away from a control the curator pressed outside.
  const close = (focusBack: boolean) => {
    const inside = panel.current !== null && panel.current.contains(document.activeElement);
    setOpen(false);
    if (focusBack || inside) opener.current?.focus();
  };
  const closeRef = useRef(close);
  closeRef.current = close;

  useEffect(() => {
    if (!open) return;
    panel.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      // A dialog open over the page (the New library dialog, say) takes Escape for itself.
      if (event.key !== 'Escape' || document.querySelector('[aria-modal="true"]') !== null) return;
      closeRef.current(true);
    };
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target === null || panel.current?.contains(target) === true || opener.current?.contains(target) === true) {
        return;
      }
      closeRef.current(false);
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPress, true);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPress, true);
    };
  }, [open]);

  // Another screen closes the switcher, unless the screen changed with the library (the Work screen
  // goes back to its list): the switcher stays open for the next press.
  const shown = useRef({ screen: props.screen, library: props.library.id });
  useEffect(() => {
    const before = shown.current;
    shown.current = { screen: props.screen, library: props.library.id };
    if (before.screen === props.screen || before.library !== props.library.id) return;
    closeRef.current(false);
  }, [props.screen, props.library.id]);

  return (
    <nav class="sidebar" aria-label="Screens">
      <div class="sidebar-brand" title="Trezzolane">
        <BrandMark size={34} label="Trezzolane" />
      </div>
      {props.appConfig !== null && (
        <span
          class={props.appConfig.connected === true ? 'connection-dot connected' : 'connection-dot'}
          title={connectionTitle(props.appConfig)}
        />
      )}
      <div class="sidebar-buttons">
        {navigation.map((item) => (
          <button
            key={item.id}
            type="button"
            class="nav-button"
            title={item.label}
            aria-label={item.label}
            aria-current={props.screen === item.id ? 'page' : undefined}
            onClick={() => props.onNavigate(item.id)}
          >
            {icons[item.id]}
            <span class="nav-label">{item.label}</span>
          </button>
        ))}
      </div>
      <button
        type="button"
        class="nav-button libraries-button"
        title="Libraries"
        aria-label="Libraries"
        aria-expanded={open}
        ref={opener}
        onClick={() => (open ? close(true) : setOpen(true))}
      >
        {icons.libraries}
        <span class="nav-label">Libraries</span>
      </button>
      {open && <Switcher {...props} panel={panel} />}
    </nav>
  );
}

function Switcher(props: SidebarProps & { panel: Ref<HTMLDivElement> }) {
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const libraries: LibraryInfo[] = props.library.list?.libraries ?? [];
  const current = props.library.id;
  const status = props.library.status;
  // The row pressed last: pressing it again does nothing.
  const chosen = props.library.opening ?? current;

  const reread = async () => {
    const failed = await props.onReread();
    if (failed !== null) setError(shownSentence('The list of libraries could not be read again.', failed.failure));
  };

  if (libraries.length === 0 && current === null) {
    return (
      <div class="switcher" role="region" aria-label="Libraries" tabIndex={-1} ref={props.panel}>
        <p class="footnote">
          A library is one database beside one folder of pictures, on this computer. Open one to use the Library
          screens.
        </p>
      </div>
    );
  }

  return (
    <div class="switcher" role="region" aria-label="Libraries" tabIndex={-1} ref={props.panel}>
      <div class="switcher-head">
        <span class="headline">Libraries</span>
        <span class="caption hint">switch</span>
      </div>
      <ul class="switcher-list">
        {libraries.map((library) => {
          const isCurrent = library.id === current;
          // A count only beside the library it was read of; the library being opened says so.
          let line = '—';
          if (library.id === props.library.opening) line = 'opening…';
          else if (isCurrent && status !== null && (status.info.id ?? current) === current) {
            line = countWithNoun(status.works, 'work') + ' · open now';
          }
          return (
            <li key={library.id}>
              <button
                type="button"
                class={isCurrent ? 'switcher-row current' : 'switcher-row'}
                aria-current={isCurrent ? 'true' : undefined}
                onClick={() => {
                  if (library.id !== chosen) props.onSwitch(library.id);
                }}
              >
                <span class="switcher-name">
                  <span class="name-cut" title={library.name}>
                    {library.name}
                  </span>{' '}
                  <LibraryBadge label={library.label} />
                </span>
                <span class="caption switcher-line">{line}</span>
              </button>
            </li>
          );
        })}
      </ul>
      <div class="switcher-actions">
        <button
          type="button"
          class="button secondary"
          onClick={async () => {
            setError(null);
            try {
              if (await addExistingFolder()) await reread();
            } catch (failure) {
              setError(shownSentence('The folder could not be added.', failure));
            }
          }}
        >
          ＋ Add existing folder…
        </button>
        <button
          type="button"
          class="button secondary"
          onClick={() => {
            setError(null);
            setCreating(true);
          }}
        >
          ＋ New library…
        </button>
      </div>
      <AlertLine text={error} />
      <div class="switcher-links">
        <button type="button" class="link" onClick={() => props.onLink('curator-history')}>
          History
        </button>
        <button type="button" class="link" onClick={() => props.onLink('curator-settings')}>
          Settings
        </button>
      </div>
      {creating && (
        <NewLibraryDialog
          onCancel={() => setCreating(false)}
          onCreated={() => {
            setCreating(false);
            void reread();
          }}
        />
      )}
    </div>
  );
}
