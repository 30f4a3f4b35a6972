// The library open in the program, as the page knows it, and the one road by which the page changes
// it. Everything on the page that depends on the open library reads it from here:
// - which library is open, its status and the list of libraries, read together so that a count is
//   never shown beside the name of another library;
// - a number that grows with each change of the open library. A read of the open library carries
//   the number it was asked under; an answer that comes back under another number is not used: it
//   is asked again when the same library is open, and dropped when another one is (the frame draws
//   every screen afresh for that one, and the fresh screen asks anew). A read the program refused
//   because the library changed while it read is handled the same way, never shown as a failure;
// - the changes themselves (a person's press on a library, a visit of every library, a library made,
//   added or moved) run one at a time, each after the reads under way have answered and while the
//   reads asked meanwhile wait, so that no read straddles a change the page makes; a restore, which
//   takes minutes, runs beside them, and a press made meanwhile wins over the library it opens;
// - the library the person pressed last is the one open when the presses end: a press made while an
//   opening runs is kept, and the newest is opened when that opening ends. An opening a later press
//   overtook before it was asked is never asked.
import type { LibraryList, LibraryStatus } from '../root/library';
import type { PageCommand } from './commands';

export type Send = (name: PageCommand, args: Record<string, unknown>) => Promise<unknown>;

export interface OpenLibraryView {
  number: number;
  list: LibraryList | null;
  // The library open in the program, as the last reading of the libraries found it.
  id: string | null;
  // That library's status, or null while unknown.
  status: LibraryStatus | null;
  // The library the person pressed last, while the page is still opening it.
  opening: string | null;
}

// The program's refusal of a read that another library replaced before it answered.
export const libraryChangedText = 'The open library changed while this was read; ask again.';

export function isLibraryChangedRefusal(failure: unknown): boolean {
  const text = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  return text.trim() === libraryChangedText;
}

// An answer for a library no longer open: whoever asked is drawn afresh for the open one.
function dropped<T>(): Promise<T> {
  return new Promise<T>(() => {});
}

function currentOf(list: LibraryList): string | null {
  return typeof list.current === 'string' ? list.current : null;
}

// The round a visit of every library runs: `open` opens one library (it throws `overtaken` when the
// person pressed a library meanwhile), `read` asks the program directly.
export type Visit<T> = (open: (id: string) => Promise<void>, read: Send) => Promise<T>;

const overtaken = Symbol('overtaken by a press');

interface Press {
  id: string;
  settle: (failure: unknown) => void;
}

export class OpenLibrary {
  private shown: OpenLibraryView = { number: 0, list: null, id: null, status: null, opening: null };
  private readonly listeners = new Set<(view: OpenLibraryView) => void>();
  // Changes asked for and not ended; reads wait while there is one.
  private changes = 0;
  private afterChanges: (() => void)[] = [];
  // Reads under way; a change waits for them, up to `readsWaitMs`.
  private reads = 0;
  private afterReads: (() => void)[] = [];
  private queue: Promise<unknown> = Promise.resolve();
  // The library pressed last and not opened yet, and the press waiting to be told how it went.
  private wanted: string | null = null;
  private press: Press | null = null;
  private switching = false;
  private readings = 0;
  // How many presses there have been, and the library pressed last.
  private presses = 0;
  private lastPressed: string | null = null;

  // `readsWaitMs`: how long a change waits for the reads under way before it goes ahead; a read the
  // program keeps waiting (for a table another session holds) does not keep the person's press
  // waiting with it.
  constructor(
    private readonly send: Send,
    private readonly readsWaitMs = 5000,
  ) {}

  view(): OpenLibraryView {
    return this.shown;
  }

  subscribe(listener: (view: OpenLibraryView) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private show(next: Partial<OpenLibraryView>): void {
    this.shown = { ...this.shown, ...next };
    for (const listener of [...this.listeners]) listener(this.shown);
  }

  // Reads the libraries and the open one's status (without `withStatus`, the list alone) and shows
  // them together. Gives the failure, or null; after a failure list and status are cleared. Asked
  // outside a change it first waits for the changes under way.
  async refresh(options: { withStatus?: boolean } = {}): Promise<unknown> {
    await this.changesEnded();
    return this.reread(options.withStatus ?? true, false);
  }

  private async reread(withStatus: boolean, changed: boolean): Promise<unknown> {
    const mine = ++this.readings;
    let list: LibraryList | null = null;
    let status: LibraryStatus | null = null;
    let failure: unknown = null;
    try {
      list = (await this.send('library_list', {})) as LibraryList;
      if (withStatus && currentOf(list) !== null) {
        status = (await this.send('library_status', {})) as LibraryStatus;
      }
    } catch (error) {
      failure = error ?? 'failed';
    }
    // Only the newest reading is shown; a change is always shown, since it moves the number.
    if (mine !== this.readings && !changed) return failure;
    // The library the list names is the open one even when its status could not be read; the
    // sidebar and the navigation bar then show no library data.
    const id = list === null ? this.shown.id : currentOf(list);
    const kept = !withStatus && id === this.shown.id ? this.shown.status : status;
    this.show({
      list: failure === null ? list : null,
      id,
      status: failure === null ? kept : null,
      number: changed || id !== this.shown.id ? this.shown.number + 1 : this.shown.number,
    });
    return failure;
  }

  private async changesEnded(): Promise<void> {
    while (this.changes > 0) await new Promise<void>((resolve) => this.afterChanges.push(resolve));
  }

  private async readsAnswered(): Promise<void> {
    const end = Date.now() + this.readsWaitMs;
    while (this.reads > 0) {
      const left = end - Date.now();
      if (left <= 0) return;
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([
        new Promise<void>((resolve) => this.afterReads.push(resolve)),
        new Promise<void>((resolve) => (timer = setTimeout(resolve, left))),
      ]);
      clearTimeout(timer);
    }
  }

  // Runs `work`, which changes the open library, alone: after the changes before it, once the reads
  // under way have answered, while the reads asked meanwhile wait. Then the libraries are read
  // again and the number moves on. Gives what `work` gives, before the libraries are read again:
  // what the asker does with the answer comes before the frame follows another library.
  change<T>(work: () => Promise<T>): Promise<T> {
    return this.enqueue(work).answered;
  }

  // `answered` settles with the work, `shown` once the libraries are read again after it.
  private enqueue<T>(work: () => Promise<T>): { answered: Promise<T>; shown: Promise<void> } {
    this.changes += 1;
    const answered = this.queue.then(async () => {
      await this.readsAnswered();
      // An answer of a read that outlived the wait arrives under the new number, and is not used.
      this.show({ number: this.shown.number + 1 });
      return work();
    });
    const shown = answered
      .then(
        () => undefined,
        () => undefined,
      )
      .then(async () => {
        await this.reread(true, true);
      })
      .finally(() => {
        this.changes -= 1;
        if (this.changes > 0) return;
        const waiting = this.afterChanges;
        this.afterChanges = [];
        for (const resolve of waiting) resolve();
      });
    // The next change runs whatever became of this one.
    this.queue = shown.catch(() => undefined);
    return { answered, shown };
  }

  // A change that takes minutes (a restore into a new library, which the program opens when it ends)
  // runs beside the reads and the presses rather than alone, so the person goes on with the library
  // open meanwhile, and switches. When it has made its library, the libraries are read again and the
  // number moves on; a library pressed meanwhile was pressed after the restore was asked, so it is
  // opened again over the restored one. The answer is given once the page shows the library open
  // after all that: whoever takes it (the restore's message, for the Settings screen of that
  // library) finds the frame drawn for that library, and no screen drawn for one open in between.
  async beside<T>(work: () => Promise<T>): Promise<T> {
    const mark = this.presses;
    const answer = await work();
    const pressed = this.pressedSince(mark);
    await this.enqueue(async () => {
      // A press not yet opened is opened after this by its own switch.
      if (pressed === null || this.wanted !== null) return;
      await this.send('library_open', { id: pressed }).catch(() => {
        // Reported by the command client; the libraries read next show what is open.
      });
    }).shown;
    return answer;
  }

  // How many presses on a library there have been so far, to hand to `pressedSince` later.
  pressMark(): number {
    return this.presses;
  }

  // The library pressed last, when a library was pressed since `pressMark` gave `mark`; else null.
  // A restore that answers after such a press has that library opened over the one it made.
  pressedSince(mark: number): string | null {
    return this.presses !== mark ? this.lastPressed : null;
  }

  // A read of the open library (a command of `libraryReads`), asked for the library open now.
  async read<T>(name: PageCommand, args: Record<string, unknown>): Promise<T> {
    const askedFor = this.shown.id;
    for (;;) {
      await this.changesEnded();
      if (this.shown.id !== askedFor) return dropped();
      const number = this.shown.number;
      this.reads += 1;
      let refused = false;
      let answer: unknown;
      try {
        answer = await this.send(name, args);
      } catch (failure) {
        if (!isLibraryChangedRefusal(failure)) throw failure;
        refused = true;
      } finally {
        this.reads -= 1;
        if (this.reads === 0) {
          const waiting = this.afterReads;
          this.afterReads = [];
          for (const resolve of waiting) resolve();
        }
      }
      if (!refused && this.shown.number === number) return answer as T;
      // Refused under the number it was asked under: the library changed without the page, which
      // reads the libraries again (once for every read so refused) before it asks again.
      if (refused && this.shown.number === number && this.changes === 0) await this.change(async () => {});
    }
  }

  // The person pressed the library `id`. Gives, once the presses have ended, the failure of the
  // opening of this library, or null: when it opened, when it was open already, and when a later
  // press overtook it.
  choose(id: string): Promise<unknown> {
    this.presses += 1;
    this.lastPressed = id;
    if (id === (this.shown.opening ?? this.shown.id)) return Promise.resolve(null);
    this.press?.settle(null);
    const told = new Promise<unknown>((settle) => (this.press = { id, settle }));
    this.wanted = id;
    this.show({ opening: id });
    if (!this.switching) void this.switchToWanted();
    return told;
  }

  private async switchToWanted(): Promise<void> {
    this.switching = true;
    let failure: unknown = null;
    try {
      while (this.wanted !== null) {
        const step = this.enqueue(async () => {
          // The newest press when the opening is asked: one overtaken before it is never asked.
          const id = this.wanted;
          this.wanted = null;
          if (id === null || id === this.shown.id) return null;
          try {
            await this.send('library_open', { id });
            return null;
          } catch (error) {
            return error;
          }
        });
        failure = await step.answered;
        // The switcher shows the library being opened until the page shows the one opened.
        await step.shown;
      }
    } finally {
      this.switching = false;
      const press = this.press;
      this.press = null;
      this.show({ opening: null });
      press?.settle(failure);
    }
  }

  // Opens every library in turn for `round`, then the library the person has open again. The whole
  // round is one change. A press made meanwhile ends the round at its next opening; the round is
  // then run again when the library it was asked for is still open afterwards, and dropped when
  // another one is. A failure part-way still opens that library again, then gives the failure.
  async visit<T>(round: Visit<T>): Promise<T> {
    const askedFor = this.shown.id;
    for (;;) {
      const outcome = await this.change(async () => {
        const home = this.shown.id;
        let last = home;
        const open = async (id: string) => {
          if (this.wanted !== null) throw overtaken;
          await this.send('library_open', { id });
          last = id;
        };
        try {
          return { value: await round(open, this.send) };
        } catch (failure) {
          if (failure === overtaken) return null;
          throw failure;
        } finally {
          // A press made meanwhile is opened next; without one the library open before goes back.
          if (this.wanted === null && home !== null && last !== home) {
            await this.send('library_open', { id: home }).catch(() => {
              // Reported by the command client; the round's own failure is the one given.
            });
          }
        }
      });
      if (outcome !== null) return outcome.value;
      await this.changesEnded();
      while (this.switching) await new Promise<void>((resolve) => this.subscribeOnce(resolve));
      if (this.shown.id !== askedFor) return dropped();
    }
  }

  private subscribeOnce(resolve: () => void): void {
    const stop = this.subscribe(() => {
      stop();
      resolve();
    });
  }
}
