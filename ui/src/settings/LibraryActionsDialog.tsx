import { useEffect } from 'preact/hooks';
import { transport } from '../bridge/transport';
import { call } from '../client/client';
import { shownSentence } from '../client/sentences';
import { Dialog } from '../shared/Dialog';
import { AlertLine, TextField } from '../shared/fields';
import { labelForName } from './model';

export type ActionMode = 'new' | 'add' | 'move' | 'thumbs';

export interface ActionsDialog {
  mode: ActionMode;
  name: string;
  folder: string;
  error: string | null;
  moveId: string | null; // the library a move moves
}

const titles: Record<ActionMode, string> = {
  new: 'New library',
  add: 'Add an existing folder',
  move: 'Move library',
  thumbs: 'Small pictures folder',
};

const actionFailure = 'That library action could not finish. Nothing was changed. Try again.';

// The folder a new library is offered: under the user's Pictures folder, named after the library.
async function suggestedFolder(name: string): Promise<string> {
  const pictures = await transport().picturesFolder();
  return transport().joinPaths([pictures, 'Trezzolane Collection', name]);
}

// Creates, adds or moves a library with a typed folder, or chooses the small pictures folder. The
// screen owns the dialog's fields, so a reload after an action starts from a closed dialog.
export function LibraryActionsDialog(props: {
  dialog: ActionsDialog;
  setDialog: (update: (dialog: ActionsDialog | null) => ActionsDialog | null) => void;
  settingsLoaded: boolean;
  saveThumbs: (folder: string) => void;
  done: () => void;
}) {
  const { dialog, setDialog } = props;
  const change = (fields: Partial<ActionsDialog>) => setDialog((open) => (open === null ? null : { ...open, ...fields }));
  const close = () => setDialog(() => null);

  useEffect(() => {
    if (dialog.mode !== 'new') return;
    suggestedFolder(dialog.name)
      .then((folder) =>
        setDialog((open) => (open !== null && open.mode === 'new' && open.folder === '' ? { ...open, folder } : open)),
      )
      .catch(() => {
        // Without a suggestion the folder field stays empty.
      });
    // Asked once, when the dialog opens as New library.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- asked once, when the dialog opens
  }, []);

  const chooseThumbs = async () => {
    try {
      const chosen = await call<string | null>('folder_pick', { prompt: 'Choose where small pictures are kept' });
      if (typeof chosen === 'string' && chosen !== '') change({ folder: chosen, error: null });
    } catch (failure) {
      change({ error: shownSentence(actionFailure, failure) });
    }
  };

  const proceed = async () => {
    change({ error: null });
    const folder = dialog.folder.trim();
    if (dialog.mode === 'new' && dialog.name.trim() === '') {
      change({ error: 'Give the library a name.' });
      return;
    }
    if (dialog.mode !== 'thumbs' && folder === '') {
      change({ error: 'Choose the folder on this computer where the library lives.' });
      return;
    }
    if (dialog.mode === 'thumbs') {
      if (!props.settingsLoaded || folder === '') {
        change({ error: 'Choose a folder for small pictures with the Choose… button.' });
        return;
      }
      close();
      props.saveThumbs(folder);
      return;
    }
    try {
      if (dialog.mode === 'new') {
        const label = labelForName(dialog.name);
        await call('library_create', {
          name: dialog.name,
          folder: dialog.folder,
          ...(label === undefined ? {} : { label }),
        });
      } else if (dialog.mode === 'add') {
        await call('library_add_existing', { folder: dialog.folder });
      } else {
        await call('library_move', { id: dialog.moveId, folder: dialog.folder });
      }
    } catch (failure) {
      change({ error: shownSentence(actionFailure, failure) });
      return;
    }
    close();
    props.done();
  };

  return (
    <Dialog title={titles[dialog.mode]} onClose={close}>
      {dialog.mode === 'new' && (
        <TextField label="Name" value={dialog.name} noCompletion onValue={(name) => change({ name })} />
      )}
      {dialog.mode === 'thumbs' ? (
        <>
          <p class="muted">Choose where small pictures are kept. They can live on another disk.</p>
          <label class="field">
            <span>Folder</span>
            <div class="field-row">
              <input type="text" readOnly value={dialog.folder} placeholder="No folder chosen yet" />
              <button type="button" class="button secondary" onClick={() => void chooseThumbs()}>
                Choose…
              </button>
            </div>
          </label>
        </>
      ) : (
        <TextField label="Folder" value={dialog.folder} noCompletion onValue={(folder) => change({ folder })} />
      )}
      <AlertLine text={dialog.error} />
      <div class="dialog-buttons">
        <button type="button" class="button secondary" onClick={close}>
          Cancel
        </button>
        <button type="button" class="button" onClick={() => void proceed()}>
          Continue
        </button>
      </div>
    </Dialog>
  );
}
