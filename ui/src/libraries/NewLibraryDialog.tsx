import { useState } from 'preact/hooks';
import { call } from '../client/client';
import { AlertLine } from '../shared/fields';
import { shownSentence } from '../client/sentences';
import type { LibraryInfo } from '../root/library';
import { Dialog } from '../shared/Dialog';

// Names and places a new library, in the shared dialog (focus kept inside, given back on closing).
// It draws in the page's own theme (the body's light class).
// A created library is handed to whoever opened the dialog, who
// closes it; a failure leaves the dialog open so the curator can correct and try again.
export function NewLibraryDialog(props: { onCreated: (info: LibraryInfo) => void; onCancel: () => void }) {
  const [name, setName] = useState('');
  const [folder, setFolder] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);

  const choose = async () => {
    setWorking(true);
    try {
      const chosen = await call<string | null>('folder_pick', {
        prompt: 'Choose the folder for the library and its pictures',
      });
      if (typeof chosen === 'string' && chosen !== '') {
        setFolder(chosen);
        setError(null);
      }
    } catch (failure) {
      setError(shownSentence('The folder could not be chosen.', failure));
    } finally {
      setWorking(false);
    }
  };

  const proceed = async () => {
    setError(null);
    const trimmed = name.trim();
    if (trimmed === '') {
      setError('Give the library a name.');
      return;
    }
    if (folder === null) {
      setError('Choose the folder on this computer where the library lives, with the Choose… button.');
      return;
    }
    setWorking(true);
    try {
      const info = await call<LibraryInfo>('library_create', { name: trimmed, folder, label: 'sample' });
      props.onCreated(info);
    } catch (failure) {
      setError(shownSentence('The library could not be created.', failure));
      setWorking(false);
    }
  };

  return (
    <Dialog title="New library" onClose={props.onCancel}>
      <label class="field">
        <span>Name</span>
        <input
          type="text"
          value={name}
          autoComplete="off"
          onInput={(event) => setName((event.currentTarget as HTMLInputElement).value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !working) void proceed();
          }}
        />
      </label>
      <label class="field">
        <span>Folder</span>
        <div class="field-row">
          <input type="text" readOnly value={folder ?? ''} placeholder="No folder chosen yet" />
          <button type="button" class="button secondary" disabled={working} onClick={() => void choose()}>
            Choose…
          </button>
        </div>
      </label>
      <AlertLine text={error} />
      <div class="dialog-buttons">
        <button type="button" class="button secondary" disabled={working} onClick={props.onCancel}>
          Cancel
        </button>
        <button type="button" class="button" disabled={working} onClick={() => void proceed()}>
          Continue
        </button>
      </div>
    </Dialog>
  );
}

// "Add an existing folder": the folder chooser, then library_add_existing. Answers whether a
// library was added (false when the chooser was cancelled); a failure goes to the caller.
export async function addExistingFolder(): Promise<boolean> {
  const folder = await call<string | null>('folder_pick', { prompt: 'Choose the folder of an existing library' });
  if (typeof folder !== 'string' || folder === '') return false;
  await call('library_add_existing', { folder });
  return true;
}
