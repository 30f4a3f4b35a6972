import { useCallback, useEffect, useState } from 'preact/hooks';
import { call, openLibrary } from '../client/client';
import { useLoad } from '../shared/load';
import { pageSentence, shownSentence } from '../client/sentences';
import { LibraryBadge } from '../root/Sidebar';
import type { ScreenProps } from '../root/screens';
import { AlertLine } from '../shared/fields';
import { gigabytes, homeRelative } from '../shared/format';
import { unreachableFolderSentence } from '../shared/PictureFolderNotice';
import { EmptyState, ErrorState } from '../shared/StateBoxes';
import { BackupsRegion, ProblemsRegion, RestoreRegion, onCarriedRestoreNotice, takeCarriedRestoreNotice } from './CareRegions';
import { PrivacyRegion } from './PrivacyRegion';
import { LibraryActionsDialog, type ActionsDialog } from './LibraryActionsDialog';
import {
  librarySourcesSummary,
  pictureRoots,
  readLibraryRows,
  shownMode,
  statusLine,
  thumbsFolder,
  type LibraryRow,
  type Settings,
  type StorageMode,
} from './model';

type LoadState = 'loading' | 'ready' | 'error';

const loadFailure = 'The libraries could not be loaded. Try again in a moment, or reopen Settings.';
const saveFailure = 'Your change was not saved. Try again.';

// The libraries of this computer and the settings that hold for all of them. The screen is read
// afresh each time it is shown.
export function SettingsScreen(_props: ScreenProps) {
  const [state, setState] = useState<LoadState>('loading');
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [rows, setRows] = useState<LibraryRow[]>([]);
  const [longestOpenMs, setLongestOpenMs] = useState(0);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [chosenMode, setChosenMode] = useState<StorageMode | null>(null);
  const [dialog, setDialog] = useState<ActionsDialog | null>(null);
  // The screen belongs to the library open when it is drawn (the frame draws it anew for another).
  const [openedFor] = useState(() => openLibrary.view().id);
  const [restoreNotice, setRestoreNotice] = useState<string | null>(() => takeCarriedRestoreNotice(openedFor));

  const load = useCallback(async () => {
    setState('loading');
    setLoadError(null);
    setSaveError(null);
    try {
      const [read, answered] = await Promise.all([readLibraryRows(), call<Settings>('settings_get')]);
      setRows(read.rows);
      setLongestOpenMs(read.longestOpenMs);
      setSettings(answered);
      setChosenMode(null);
      setState('ready');
    } catch (failure) {
      setLoadError(pageSentence(loadFailure, failure));
      setState('error');
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // After a library action or a restore: when another library is open now, the frame draws the
  // screen afresh for it, which loads it; otherwise the screen loads again here.
  const reload = () => {
    if (openLibrary.view().id === openedFor) void load();
  };

  // A restore that ended while this screen was shown, with this screen's library open: its message
  // is shown here, with the libraries read again. One that ended between the screen's first drawing
  // and now is taken at once; the screen's first reading of the libraries, under way, comes after it.
  useEffect(() => {
    const take = (readAgain: boolean) => {
      const notice = takeCarriedRestoreNotice(openedFor);
      if (notice === null) return;
      setRestoreNotice(notice);
      if (readAgain) void load();
    };
    take(false);
    return onCarriedRestoreNotice(() => take(true));
  }, [openedFor, load]);

  const save = async (patch: Settings) => {
    try {
      setSettings(await call<Settings>('settings_set', { patch }));
      setChosenMode(null);
      setSaveError(null);
    } catch (failure) {
      setSaveError(pageSentence(saveFailure, failure));
    }
  };

  // The frame draws the screen afresh for the library opened, which loads it again.
  const pressOpen = async (id: string) => {
    const failure = await openLibrary.choose(id);
    if (failure !== null) setLoadError(shownSentence('The library did not open. Try again.', failure));
  };

  const openNew = () => setDialog({ mode: 'new', name: 'My collection', folder: '', error: null, moveId: null });
  const openAdd = () => setDialog({ mode: 'add', name: '', folder: '', error: null, moveId: null });

  if (state === 'loading') {
    return (
      <div class="settings-screen">
        <p class="muted">Loading libraries and settings…</p>
      </div>
    );
  }
  if (state === 'error' && settings === null) {
    return (
      <div class="settings-screen">
        <ErrorState title="Settings could not be loaded" detail={loadError ?? undefined} onRetry={() => void load()} />
      </div>
    );
  }

  const roots = pictureRoots(settings);
  const thumbs = thumbsFolder(settings);
  const mode = shownMode(chosenMode, settings);
  const chooseMode = (next: StorageMode) => {
    if (next === (settings?.database?.mode === 'packed' ? 'packed' : 'beside')) {
      setChosenMode(null);
      return;
    }
    setChosenMode(next);
    void save({ database: { mode: next } });
  };

  return (
    <div class="settings-screen">
      <h2 class="title-1">Settings</h2>
      <AlertLine text={loadError} />
      <AlertLine text={saveError} />

      <section class="settings-region" aria-labelledby="settings-libraries">
        <div class="region-head">
          <h3 id="settings-libraries" class="title-3">
            Libraries
          </h3>
          {longestOpenMs > 0 && <span class="muted footnote">{'Counts read in ' + longestOpenMs + ' ms'}</span>}
        </div>
        {rows.length === 0 ? (
          <EmptyState
            compact
            title="No libraries yet"
            message="A library is a folder on this computer that holds one collection’s works, facts and pictures. Create one or add a folder that already has a library in it."
            action="New library…"
            onAction={openNew}
          />
        ) : (
          <ul class="settings-rows">
            {rows.map((row) => (
              <li key={row.info.id} class="settings-row">
                <div class="settings-row-text">
                  <div class="headline">
                    <span class="name-cut" title={row.info.name}>
                      {row.info.name}
                    </span>{' '}
                    <LibraryBadge label={row.info.label} />
                  </div>
                  <div class="muted footnote">{homeRelative(row.info.folder ?? '')}</div>
                  <div class="footnote">
                    {statusLine(row)} · {gigabytes(row.size)}
                  </div>
                </div>
                {row.current ? (
                  <button
                    type="button"
                    class="button secondary"
                    onClick={() =>
                      setDialog({
                        mode: 'move',
                        name: '',
                        folder: row.info.folder ?? '',
                        error: null,
                        moveId: row.info.id,
                      })
                    }
                  >
                    Move…
                  </button>
                ) : (
                  <button type="button" class="button secondary" onClick={() => void pressOpen(row.info.id)}>
                    Open
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
        <div class="settings-actions">
          <button type="button" class="button secondary" onClick={openNew}>
            New library…
          </button>
          <button type="button" class="button secondary" onClick={openAdd}>
            Add an existing folder…
          </button>
        </div>
      </section>

      <section class="settings-region" aria-labelledby="settings-storage">
        <h3 id="settings-storage" class="title-3">
          Where the library’s records are kept
        </h3>
        <div role="radiogroup" aria-labelledby="settings-storage" class="settings-rows">
          <label class="radio-row">
            <input type="radio" name="storage" checked={mode === 'beside'} onChange={() => chooseMode('beside')} />
            <span>
              Shared — with the other libraries on this computer <span class="muted footnote">the present way</span>
            </span>
          </label>
          <label class="radio-row">
            <input type="radio" name="storage" checked={mode === 'packed'} onChange={() => chooseMode('packed')} />
            <span>
              Inside the library folder{' '}
              <span class="muted footnote">the records travel with the library folder · they open only on this computer</span>
            </span>
          </label>
        </div>
        <p class="muted footnote">
          Either way the library works the same; nothing else in Trezzolane Collection changes with this setting.
        </p>
      </section>

      <BackupsRegion />
      <RestoreRegion
        notice={restoreNotice}
        restored={(message) => {
          setRestoreNotice(message);
          reload();
        }}
      />

      <PicturesRegion
        settings={settings}
        roots={roots}
        thumbs={thumbs}
        save={save}
        openThumbsDialog={() => setDialog({ mode: 'thumbs', name: '', folder: '', error: null, moveId: null })}
      />

      <section class="settings-region" aria-labelledby="settings-curator">
        <h3 id="settings-curator" class="title-3">
          The curator
        </h3>
        <div class="settings-row">
          <input type="text" readOnly aria-label="Curator name" value={settings?.curator?.name ?? ''} />
          <span class="muted footnote">
            {'stamped on every change as ' +
              (settings?.curator?.name ?? 'the curator') +
              ' — the field cannot be left empty'}
          </span>
        </div>
      </section>

      <section class="settings-region" aria-labelledby="settings-rights">
        <h3 id="settings-rights" class="title-3">
          The rights rule in force
        </h3>
        <div class="settings-row">
          <span class="museum-dot" aria-hidden="true" />
          <div class="settings-row-text">
            <div class="headline">Public domain only</div>
            <div class="footnote">
              A work may go into a release file when its rights in use are public domain or CC0{' '}
              <em>and that fact comes from the museum</em>. Unknown is never sendable. No setting changes this.
            </div>
          </div>
          <span class="badge green">in force</span>
        </div>
      </section>

      <ProblemsRegion />
      <PrivacyRegion />

      {dialog !== null && (
        <LibraryActionsDialog
          dialog={dialog}
          setDialog={setDialog}
          settingsLoaded={settings !== null}
          saveThumbs={(folder) => void save({ pictures: { roots, thumbs: folder } })}
          done={reload}
        />
      )}
    </div>
  );
}

function PicturesRegion(props: {
  settings: Settings | null;
  roots: string[];
  thumbs: string | null;
  save: (patch: Settings) => Promise<void>;
  openThumbsDialog: () => void;
}) {
  const { roots, thumbs, save } = props;
  const [reachable, setReachable] = useState<Record<string, boolean>>({});
  const [chooseError, setChooseError] = useState<string | null>(null);
  const rootsKey = roots.join('\n');

  useLoad(() => call<{ path: string; reachable: boolean }[]>('picture_folders'), [rootsKey], {
    onAnswer: (folders) => setReachable(Object.fromEntries(folders.map((folder) => [folder.path, folder.reachable]))),
  });

  const choose = async () => {
    setChooseError(null);
    let chosen: string | null;
    try {
      chosen = await call<string | null>('folder_pick', { prompt: 'Choose where the pictures are' });
    } catch (failure) {
      setChooseError(shownSentence('The folder could not be chosen. Nothing was changed. Try again.', failure));
      return;
    }
    if (typeof chosen !== 'string' || chosen === '' || roots.includes(chosen)) return;
    await save({ pictures: { roots: [...roots, chosen], thumbs } });
  };

  const sources = props.settings?.library_sources ?? [];
  return (
    <section class="settings-region" aria-labelledby="settings-pictures">
      <h3 id="settings-pictures" class="title-3">
        Pictures
      </h3>
      <ul class="settings-rows">
        {roots.map((root) => (
          <li key={root} class="settings-row">
            <div class="settings-row-text">
              <div class="mono">{root}</div>
              {reachable[root] === false && <div class="footnote">{unreachableFolderSentence(root)}</div>}
            </div>
            <button
              type="button"
              class="button secondary"
              aria-label={'Remove ' + root}
              onClick={() => void save({ pictures: { roots: roots.filter((kept) => kept !== root), thumbs } })}
            >
              Remove
            </button>
          </li>
        ))}
        <li class="settings-row">
          <div class="settings-row-text">
            <div class="headline">{roots.length === 0 ? 'No picture folder chosen' : 'Another picture folder'}</div>
            <div class="muted footnote">
              {sources.length > 0 ? librarySourcesSummary(sources) : 'Pictures are only read, never changed.'}
            </div>
            <AlertLine text={chooseError} />
          </div>
          <button
            type="button"
            class="button secondary"
            disabled={props.settings === null}
            onClick={() => void choose()}
          >
            Choose…
          </button>
        </li>
        <li class="settings-row">
          <div class="settings-row-text">
            <div class="headline">Small pictures (thumbnails)</div>
            <div class="muted footnote">
              {thumbs === null ? 'in the library folder — can live on another disk' : thumbs + ' — can live on another disk'}
            </div>
          </div>
          <button
            type="button"
            class="button secondary"
            onClick={() => {
              if (thumbs !== null) void save({ pictures: { roots, thumbs: null } });
              else props.openThumbsDialog();
            }}
          >
            Change…
          </button>
        </li>
      </ul>
    </section>
  );
}
