// The command client: the page's one road to the program. Every failed command is reported back to
// the program's error log with error_report, then handed to the caller unchanged.
import { transport } from '../bridge/transport';
import { libraryChanges, libraryLongChanges, libraryReads, type PageCommand } from './commands';
import { isLibraryChangedRefusal, OpenLibrary } from './openLibrary';

// Reading or writing the error log, and the walk-through commands that always fail, are never
// reported: a report of those would write to the log being read, or loop.
const notReported = new Set<PageCommand>([
  'error_report',
  'error_log_recent',
  'walk_script',
  'walk_log',
  'walk_pick',
  'walk_snapshot',
  'walk_done',
]);

// The failure as error_report carries it: a text unchanged, an error's message, else its JSON text
// (or its plain text form when it has no JSON form).
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  try {
    const json = JSON.stringify(failure);
    if (json !== undefined) return json;
  } catch {
    // Cycles and big integers have no JSON form.
  }
  return String(failure);
}

function report(place: string, message: string): void {
  transport()
    .invoke('error_report', { place, message })
    .catch(() => {
      // A failed report is dropped: reporting it would loop.
    });
}

// Only a name of the page's command list is accepted, so no unknown name reaches the program.
// Commands whose answer means the single changes waiting in the workspace may have changed: staging
// one, discarding, adding them to the collection or undoing an addition.
function movesWorkspace(name: PageCommand): boolean {
  return (
    name.startsWith('stage_') ||
    name === 'discard_staged_change' ||
    name === 'discard_all_staged' ||
    name === 'promote' ||
    name === 'promotion_rollback'
  );
}

const workspaceListeners = new Set<() => void>();

// Calls `listener` each time such a command has answered, so what counts the waiting changes can
// read them again at once rather than at its next poll. Gives the function that stops it.
export function onWorkspaceMoved(listener: () => void): () => void {
  workspaceListeners.add(listener);
  return () => workspaceListeners.delete(listener);
}

// Commands that apply or undo changes in the collection. One of them may wait for another writer
// and then change what every count on the page says, all at once when it ends.
function writesCollection(name: PageCommand): boolean {
  return (
    name === 'promote' ||
    name === 'promotion_rollback' ||
    name === 'set_apply' ||
    name === 'undo' ||
    name === 'work_set_hidden'
  );
}

let writing = 0;
const writingListeners = new Set<(writing: number) => void>();

// How many applies and undos the page has asked for that have not answered yet.
export function writesUnderWay(): number {
  return writing;
}

// Calls `listener` with that number each time an apply or undo starts or ends, wherever on the page
// it was asked for. Gives the function that stops it.
export function onWritesUnderWay(listener: (writing: number) => void): () => void {
  writingListeners.add(listener);
  return () => writingListeners.delete(listener);
}

function countWriting(step: 1 | -1): void {
  writing += step;
  for (const listener of [...writingListeners]) listener(writing);
}

// One command over the bridge. A read the program refused because the open library changed while it
// read is no failure: the open library's model asks it again, so it is not reported.
async function send(name: PageCommand, args: Record<string, unknown>): Promise<unknown> {
  const writes = writesCollection(name);
  if (writes) countWriting(1);
  try {
    const answer = await transport().invoke(name, args);
    if (movesWorkspace(name)) {
      for (const listener of [...workspaceListeners]) listener();
    }
    return answer;
  } catch (failure) {
    if (!notReported.has(name) && !isLibraryChangedRefusal(failure)) report(name, failureText(failure));
    throw failure;
  } finally {
    if (writes) countWriting(-1);
  }
}

// The one owner of what depends on the open library (openLibrary.ts).
export const openLibrary = new OpenLibrary(send);

const reads = new Set<PageCommand>(libraryReads);
const changes = new Set<PageCommand>(libraryChanges);
const longChanges = new Set<PageCommand>(libraryLongChanges);

// A read of the open library answers for the library open when it was asked, or not at all (the
// screen that asked is drawn afresh for another library); a command that changes the open library
// runs alone, or beside the others when it takes minutes.
export async function call<T = unknown>(name: PageCommand, args: Record<string, unknown> = {}): Promise<T> {
  if (reads.has(name)) return openLibrary.read<T>(name, args);
  if (changes.has(name)) return (await openLibrary.change(() => send(name, args))) as T;
  if (longChanges.has(name)) return (await openLibrary.beside(() => send(name, args))) as T;
  return (await send(name, args)) as T;
}

export function reportWindowErrors(target: Window = window): void {
  target.addEventListener('error', (event: ErrorEvent) => {
    const error: unknown = event.error;
    report('window', error !== undefined && error !== null ? failureText(error) : event.message);
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    report('window', failureText(event.reason));
  });
}
