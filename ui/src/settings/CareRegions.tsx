// The Settings regions that look after the open library and the program: backups, restore with the
// recovery key, and the problems log. Each reads its own data when drawn; its failures stay inside it.
import { useState } from 'preact/hooks';
import { call, openLibrary } from '../client/client';
import { pageSentence, shownSentence } from '../client/sentences';
import { AlertLine } from '../shared/fields';
import { countWithNoun, dateTime } from '../shared/format';
import { useLoad } from '../shared/load';
import { lastPathPart, placePhrase } from './model';

export const supportAddress = 'support@trezzolane.org';

interface BackupStatus {
  last_at: string | null;
  count: number;
}

interface BackupCheck {
  reads: boolean;
  restored: { works: number; facts: number };
}

function StatusLine({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <div class="status-line" role="status">
      {text}
    </div>
  );
}

export function BackupsRegion() {
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const [working, setWorking] = useState<'backup' | 'check' | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useLoad(() => call<BackupStatus>('library_backup_status'), [], {
    onAnswer: setStatus,
    onFailure: (failure) => {
      setFailed(true);
      setError(pageSentence('The backups could not be read.', failure));
    },
  });

  const backUp = async () => {
    setMessage(null);
    setError(null);
    setWorking('backup');
    try {
      setStatus(await call<BackupStatus>('library_backup_now'));
      setFailed(false);
      setMessage('A backup was made.');
    } catch (failure) {
      setError(shownSentence('The backup could not be made. Nothing was changed. Try again.', failure));
    } finally {
      setWorking(null);
    }
  };

  const check = async () => {
    setMessage(null);
    setError(null);
    setWorking('check');
    try {
      const checked = await call<BackupCheck>('library_backup_check');
      setMessage(
        checked.reads
          ? 'The newest backup was restored into a scratch copy and reads whole: ' +
              countWithNoun(checked.restored.works, 'work') +
              ', ' +
              countWithNoun(checked.restored.facts, 'fact') +
              '.'
          : 'The newest backup was restored, but it does not hold what it was made with. Make a new backup now.',
      );
    } catch (failure) {
      setError(pageSentence('The newest backup could not be checked. Try again.', failure));
    } finally {
      setWorking(null);
    }
  };

  let line: string | null = null;
  if (status !== null) {
    line =
      status.last_at !== null
        ? 'Last backup ' + dateTime(status.last_at) + ' · ' + status.count + ' kept'
        : 'No backup yet';
  } else if (!failed) {
    line = 'Reading the backups…';
  }
  return (
    <section class="settings-region" aria-labelledby="settings-backups">
      <h3 id="settings-backups" class="title-3">
        Backups
      </h3>
      <p class="muted footnote">
        Once a day the library is copied into its own backups folder, readable only by you. The newest backup of each
        of the last seven days with a backup is kept, and the three newest made today.
      </p>
      <p class="muted footnote">
        Each backup is locked with a key kept in this computer’s keyring, so a copy of the folder cannot be read anywhere
        else. It opens only on this computer, or with its recovery key.
      </p>
      {line !== null && <div class="footnote">{line}</div>}
      <div class="settings-actions">
        <button type="button" class="button secondary" disabled={working !== null} onClick={() => void backUp()}>
          {working === 'backup' ? 'Backing up…' : 'Back up now'}
        </button>
        <button
          type="button"
          class="button secondary"
          disabled={working !== null || status === null || status.last_at === null}
          onClick={() => void check()}
        >
          {working === 'check' ? 'Checking…' : 'Check the newest backup'}
        </button>
      </div>
      <StatusLine text={message} />
      <AlertLine text={error} />
    </section>
  );
}

// The done message outlives the screen that asked for the restore: it is carried to the Settings
// screen of the library open once the restore has answered, which takes it once. That is the restored
// library, which the frame draws the screen anew for; or, when a library was pressed while the
// restore ran and is opened over the restored one, that library, whose screen may be shown already.
let carriedNotice: { text: string; library: string } | null = null;
const noticeTakers = new Set<() => void>();

// The message carried for the Settings screen of `library`, taken, or null.
export function takeCarriedRestoreNotice(library: string | null): string | null {
  if (carriedNotice === null || carriedNotice.library !== library) return null;
  const notice = carriedNotice.text;
  carriedNotice = null;
  return notice;
}

// Calls `listener` whenever a message is carried, for a Settings screen already shown to take it.
// Gives the function that stops it.
export function onCarriedRestoreNotice(listener: () => void): () => void {
  noticeTakers.add(listener);
  return () => noticeTakers.delete(listener);
}

function carryRestoreNotice(text: string, library: string): void {
  carriedNotice = { text, library };
  for (const take of [...noticeTakers]) take();
}

// What the restore says when it is done: the library it made, and which library is open.
function restoredMessage(restored: { id: string; name: string }, openedOver: string | null): string {
  const made = 'The backup was restored into a new library, “' + restored.name + '”, ';
  if (openedOver === null || openedOver === restored.id) return made + 'which is now open.';
  const other = openLibrary.view().list?.libraries.find((library) => library.id === openedOver)?.name;
  return (
    made +
    'which is now among your libraries. ' +
    (other === undefined ? 'The library you chose while it was restored is open.' : '“' + other + '”, which you chose while it was restored, is open.')
  );
}

const untrustedBeginning = 'This file is a plain database dump';

export function RestoreRegion({ notice, restored }: { notice: string | null; restored: (message: string) => void }) {
  const [open, setOpen] = useState(false);
  const [file, setFile] = useState<string | null>(null);
  const [name, setName] = useState('Restored library');
  const [folder, setFolder] = useState<string | null>(null);
  const [key, setKey] = useState('');
  // A plain database dump is restored only once the curator confirms they trust where it came from.
  const [askTrust, setAskTrust] = useState(false);
  const [trusted, setTrusted] = useState(false);
  const [working, setWorking] = useState(false);
  const [message, setMessage] = useState<string | null>(notice);
  const [error, setError] = useState<string | null>(null);

  const pick = async (command: 'backup_pick' | 'folder_pick', failureText: string, keep: (path: string) => void) => {
    try {
      const chosen = await call<string | null>(
        command,
        command === 'folder_pick' ? { prompt: 'Choose an empty folder for the restored library' } : {},
      );
      if (typeof chosen === 'string' && chosen !== '') {
        // What was missing is chosen now: the sentence asking for it goes.
        setError(null);
        keep(chosen);
      }
    } catch (failure) {
      setError(pageSentence(failureText, failure));
    }
  };

  const restore = async () => {
    setMessage(null);
    setError(null);
    if (file === null) {
      setError('Choose the backup to restore with the Choose the backup… button.');
      return;
    }
    if (name.trim() === '') {
      setError('Give the restored library a name.');
      return;
    }
    if (folder === null) {
      setError('Choose an empty folder for the restored library with the Choose… button.');
      return;
    }
    setWorking(true);
    const mark = openLibrary.pressMark();
    try {
      const info = await call<{ id: string; name: string }>('library_restore', {
        file,
        name: name.trim(),
        folder,
        recoveryKey: key.trim() === '' ? null : key.trim(),
        trustedSource: askTrust && trusted,
      });
      setKey('');
      setOpen(false);
      // A library pressed while the restore ran is opened over the one it made.
      const openedOver = openLibrary.pressedSince(mark);
      const done = restoredMessage(info, openedOver);
      carryRestoreNotice(done, openedOver ?? info.id);
      setMessage(done);
      restored(done);
    } catch (failure) {
      const sentence = shownSentence('The backup could not be restored. Your libraries were not changed.', failure);
      if (sentence.startsWith(untrustedBeginning)) {
        setAskTrust(true);
      }
      setError(sentence);
    } finally {
      setWorking(false);
    }
  };
  const chooseFile = (path: string) => {
    setFile(path);
    setAskTrust(false);
    setTrusted(false);
  };

  return (
    <section class="settings-region" aria-labelledby="settings-restore">
      <h3 id="settings-restore" class="title-3">
        Restore
      </h3>
      <p class="muted footnote">A backup is restored into a new library beside your others. No library you have now is changed.</p>
      {open ? (
        <div class="restore-form">
          <div class="settings-row">
            <button
              type="button"
              class="button secondary"
              onClick={() => void pick('backup_pick', 'The backup could not be chosen. Try again.', chooseFile)}
            >
              Choose the backup…
            </button>
            <span class="footnote">{file === null ? 'No backup chosen' : lastPathPart(file)}</span>
          </div>
          <label class="field">
            <span>Name of the restored library</span>
            <input type="text" value={name} onInput={(event) => setName((event.currentTarget as HTMLInputElement).value)} />
          </label>
          <div class="settings-row">
            <button
              type="button"
              class="button secondary"
              onClick={() => void pick('folder_pick', 'The folder could not be chosen. Try again.', setFolder)}
            >
              Choose…
            </button>
            <span class="footnote">{folder ?? 'No folder chosen'}</span>
          </div>
          <label class="field">
            <span>Recovery key</span>
            <span class="muted footnote">Only for a backup made on another computer: type the recovery key shown there.</span>
            <input
              type="text"
              value={key}
              autoComplete="off"
              spellcheck={false}
              onInput={(event) => setKey((event.currentTarget as HTMLInputElement).value)}
            />
          </label>
          {askTrust && (
            <label class="field">
              <span class="footnote">
                This file was not locked by this app. A database dump can carry commands that run while it is restored:
                restore it only if you trust where it came from. It is restored with no rights beyond its new library.
              </span>
              <span>
                <input
                  type="checkbox"
                  checked={trusted}
                  onChange={(event) => setTrusted((event.currentTarget as HTMLInputElement).checked)}
                />{' '}
                I trust the source of this file
              </span>
            </label>
          )}
          <div class="settings-actions">
            <button type="button" class="button" disabled={working} onClick={() => void restore()}>
              {working ? 'Restoring…' : 'Restore'}
            </button>
            <button type="button" class="button secondary" disabled={working} onClick={() => setOpen(false)}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <div class="settings-actions">
          <button type="button" class="button secondary" onClick={() => setOpen(true)}>
            Restore from a backup…
          </button>
        </div>
      )}
      <StatusLine text={message} />
      <AlertLine text={error} />
      <RecoveryKey />
    </section>
  );
}

function RecoveryKey() {
  const [key, setKey] = useState<string | null>(null);
  const [reading, setReading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const read = async () => {
    setError(null);
    setReading(true);
    try {
      setKey(String(await call<string>('library_recovery_key')));
    } catch (failure) {
      setError(pageSentence('The recovery key could not be read. Try again.', failure));
    } finally {
      setReading(false);
    }
  };

  if (key === null) {
    return (
      <>
        <div class="settings-actions">
          <button type="button" class="button secondary" disabled={reading} onClick={() => void read()}>
            {reading ? 'Reading…' : 'Show recovery key'}
          </button>
        </div>
        <AlertLine text={error} />
      </>
    );
  }
  return (
    <div class="recovery-key">
      <p class="footnote">
        Keep this key safe, somewhere other than this computer: on paper, or in a password manager. Anyone who has it and a
        copy of your backups can read your collection. Without it, a backup cannot be restored on another computer.
      </p>
      <input type="text" class="mono full-width" readOnly aria-label="Recovery key" value={key} />
      <div class="settings-actions">
        <button type="button" class="button secondary" onClick={() => setKey(null)}>
          Hide recovery key
        </button>
      </div>
    </div>
  );
}

interface ErrorLog {
  path: string;
  entries: { at: string; place: string }[];
}

export function ProblemsRegion() {
  const [log, setLog] = useState<ErrorLog | null>(null);
  const [failed, setFailed] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useLoad(() => call<ErrorLog>('error_log_recent', { limit: 20 }), [], {
    onAnswer: setLog,
    onFailure: () => setFailed(true),
  });

  const copy = async (path: string) => {
    try {
      await navigator.clipboard.writeText(path);
      setCopied('Copied.');
    } catch {
      setCopied('Select the location above and copy it.');
    }
  };

  const saveReport = async () => {
    const failureText = 'The problem report could not be saved. Choose another folder and try again.';
    setSaving(true);
    try {
      let folder: string | null;
      try {
        folder = await call<string | null>('folder_pick', { prompt: 'Choose where to save the problem report' });
      } catch (failure) {
        setMessage(null);
        setError(pageSentence(failureText, failure));
        return;
      }
      if (typeof folder !== 'string' || folder === '') return;
      setMessage(null);
      setError(null);
      try {
        const saved = await call<string>('problem_report_save', { folder });
        setMessage(
          'Saved as ' + lastPathPart(String(saved)) + ': attach it to an email to ' + supportAddress + ', which you send yourself.',
        );
      } catch (failure) {
        setError(pageSentence(failureText, failure));
      }
    } finally {
      setSaving(false);
    }
  };

  return (
    <section class="settings-region" aria-labelledby="settings-problems">
      <h3 id="settings-problems" class="title-3">
        Problems
      </h3>
      <p class="muted footnote">
        Anything that fails is written to a log on this computer, never sent anywhere. The newest are listed here.
      </p>
      {failed ? (
        <p class="footnote">The problems log could not be read.</p>
      ) : log === null ? (
        <p class="footnote">Reading the problems log…</p>
      ) : log.entries.length === 0 ? (
        <p class="footnote">Nothing has gone wrong.</p>
      ) : (
        <ul class="problem-list footnote">
          {log.entries.map((entry, index) => (
            <li key={index}>{dateTime(entry.at) + ' — ' + placePhrase(entry.place)}</li>
          ))}
        </ul>
      )}
      {log !== null && (
        <div class="settings-row">
          <span class="mono footnote selectable">{log.path}</span>
          <button type="button" class="button secondary" onClick={() => void copy(log.path)}>
            Copy the log's location
          </button>
          {copied !== null && <span class="footnote">{copied}</span>}
        </div>
      )}
      <div class="settings-actions">
        <button type="button" class="button secondary" disabled={saving} onClick={() => void saveReport()}>
          Save problem report…
        </button>
      </div>
      <StatusLine text={message} />
      <AlertLine text={error} />
    </section>
  );
}
