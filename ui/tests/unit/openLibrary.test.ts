import { describe, expect, it } from 'vitest';
import type { PageCommand } from '../../src/client/commands';
import { libraryChangedText, OpenLibrary } from '../../src/client/openLibrary';

// A program with libraries whose commands answer when the test says so. `open` is the library open
// in the program; library_open switches it when its answer is let go.
class Program {
  open: string | null;
  sent: string[] = [];
  private held: { name: string; args: Record<string, unknown>; go: () => void }[] = [];
  holding = new Set<PageCommand>();
  fails = new Map<string, unknown>();

  constructor(
    open: string | null,
    private readonly libraries: string[],
  ) {
    this.open = open;
  }

  send = (name: PageCommand, args: Record<string, unknown>): Promise<unknown> => {
    this.sent.push(name === 'library_open' ? 'open ' + String(args.id) : name);
    const answer = (): unknown => {
      const failure = this.fails.get(name);
      if (failure !== undefined) {
        this.fails.delete(name);
        throw failure;
      }
      switch (name) {
        case 'library_list':
          return { current: this.open, libraries: this.libraries.map((id) => ({ id, name: id })) };
        case 'library_status':
          return { info: { id: this.open, name: this.open }, works: 1, size_on_disk_bytes: 0 };
        case 'library_open':
          this.open = String(args.id);
          return { id: args.id };
        case 'library_restore':
          this.open = 'restored';
          return { name: 'restored' };
        default:
          return { read: name, of: this.open };
      }
    };
    if (!this.holding.has(name)) return Promise.resolve().then(answer);
    return new Promise((resolve, reject) => {
      this.held.push({
        name,
        args,
        go: () => {
          try {
            resolve(answer());
          } catch (failure) {
            reject(failure);
          }
        },
      });
    });
  };

  // Lets the oldest held answer of `name` go.
  async answer(name: PageCommand): Promise<void> {
    await until(() => this.held.some((item) => item.name === name), 'a held ' + name);
    const index = this.held.findIndex((item) => item.name === name);
    this.held.splice(index, 1)[0]!.go();
    await settle();
  }

  opens(): string[] {
    return this.sent.filter((line) => line.startsWith('open '));
  }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

async function until(check: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
  throw new Error('never: ' + what);
}

// Whether a promise settles soon: a dropped answer never does.
async function settlesSoon(promise: Promise<unknown>): Promise<boolean> {
  let settled = false;
  promise.then(
    () => (settled = true),
    () => (settled = true),
  );
  await settle();
  return settled;
}

// `readsWaitMs`: how long a change waits for the reads under way.
async function started(program: Program, readsWaitMs = 60_000): Promise<OpenLibrary> {
  const model = new OpenLibrary(program.send, readsWaitMs);
  await model.refresh();
  return model;
}

describe('the open library', () => {
  it('opens the library pressed last, one opening at a time, and never asks an overtaken one', async () => {
    const program = new Program('big', ['big', 'small']);
    program.holding.add('library_open');
    const model = await started(program);
    const pressed = [model.choose('small'), model.choose('big'), model.choose('small')];
    expect(model.view().opening).toBe('small');
    await settle();
    // Pressed before the opening was asked: only the newest press is asked.
    expect(program.opens()).toEqual(['open small']);
    // Pressed while it runs: nothing more is asked until it answers, then the newest press.
    pressed.push(model.choose('big'), model.choose('small'), model.choose('big'));
    await settle();
    expect(program.opens()).toEqual(['open small']);
    expect(model.view()).toMatchObject({ id: 'big', opening: 'big' });
    await program.answer('library_open');
    expect(program.opens()).toEqual(['open small', 'open big']);
    expect(model.view()).toMatchObject({ id: 'small', opening: 'big' });
    await program.answer('library_open');
    expect(program.open).toBe('big');
    expect(model.view()).toMatchObject({ id: 'big', opening: null, status: { info: { id: 'big' } } });
    // Every press is told: the overtaken ones with nothing.
    expect(await Promise.all(pressed)).toEqual([null, null, null, null, null, null]);
  });

  it('does nothing for a press on the library open, and ends a switch pressed back before it was asked', async () => {
    const program = new Program('big', ['big', 'small']);
    program.holding.add('workspace_status');
    const model = await started(program);
    await expect(model.choose('big')).resolves.toBeNull();
    // A read under way keeps the opening waiting; meanwhile the person presses back.
    void model.read('workspace_status', {});
    await settle();
    const there = model.choose('small');
    const back = model.choose('big');
    await program.answer('workspace_status');
    await Promise.all([there, back]);
    expect(program.opens()).toEqual([]);
    expect(model.view()).toMatchObject({ id: 'big', opening: null });
  });

  it('tells the press the failure of the opening it asked for', async () => {
    const program = new Program('big', ['big', 'small']);
    const model = await started(program);
    program.fails.set('library_open', 'This library was last saved by a newer version of Trezzolane Collection');
    await expect(model.choose('small')).resolves.toBe(
      'This library was last saved by a newer version of Trezzolane Collection',
    );
    expect(model.view()).toMatchObject({ id: 'big', opening: null });
  });

  it('asks no read while a change runs, and a change waits for the reads under way', async () => {
    const program = new Program('big', ['big', 'small']);
    program.holding.add('catalog_count');
    program.holding.add('library_open');
    const model = await started(program);
    const before = model.read('catalog_count', {});
    await settle();
    const switched = model.choose('small');
    await settle();
    expect(program.opens()).toEqual([]);
    await program.answer('catalog_count');
    await expect(before).resolves.toEqual({ read: 'catalog_count', of: 'big' });
    expect(program.opens()).toEqual(['open small']);
    // Asked while the opening runs: it waits, and the screen it was asked for is drawn afresh for
    // the other library, so it is dropped.
    const during = model.read('catalog_page', {});
    await settle();
    expect(program.sent.filter((name) => name === 'catalog_page')).toEqual([]);
    await program.answer('library_open');
    await switched;
    expect(await settlesSoon(during)).toBe(false);
    expect(program.sent.filter((name) => name === 'catalog_page')).toEqual([]);
    // Asked for the library open now, it is answered.
    await expect(model.read('catalog_page', {})).resolves.toEqual({ read: 'catalog_page', of: 'small' });
  });

  it('goes ahead with a change when a read keeps it waiting too long, and asks that read again', async () => {
    const program = new Program('big', ['big', 'small']);
    program.holding.add('catalog_facets');
    const model = await started(program, 50);
    const slow = model.read('catalog_facets', {});
    await settle();
    // A library made: another library is open afterwards, after the wait of 50 ms.
    await model.change(async () => {
      program.open = 'small';
    });
    await model.refresh();
    expect(model.view().id).toBe('small');
    await program.answer('catalog_facets');
    expect(await settlesSoon(slow)).toBe(false);
    // The same library open again: the answer that came under another number is asked again.
    const again = model.read('catalog_facets', {});
    await settle();
    await model.change(async () => {});
    await program.answer('catalog_facets');
    await program.answer('catalog_facets');
    await expect(again).resolves.toEqual({ read: 'catalog_facets', of: 'small' });
  });

  it('never fails a read the program refused for a switch made without the page', async () => {
    const program = new Program('big', ['big', 'small']);
    const model = await started(program);
    const number = model.view().number;
    program.fails.set('workspace_status', libraryChangedText);
    await expect(model.read('workspace_status', {})).resolves.toEqual({ read: 'workspace_status', of: 'big' });
    expect(model.view().number).toBeGreaterThan(number);
    // Another library open behind the page's back: the read is dropped and the page follows.
    program.open = 'small';
    program.fails.set('workspace_status', libraryChangedText);
    expect(await settlesSoon(model.read('workspace_status', {}))).toBe(false);
    expect(model.view().id).toBe('small');
  });

  it('visits every library, opens the one open before again, and lets a press end the visit', async () => {
    const program = new Program('b', ['a', 'b', 'c']);
    const model = await started(program);
    const round = (open: (id: string) => Promise<void>) =>
      ['a', 'b', 'c'].reduce((done, id) => done.then(() => open(id)), Promise.resolve());
    await model.visit(round);
    await model.refresh();
    expect(program.opens()).toEqual(['open a', 'open b', 'open c', 'open b']);
    expect(model.view().id).toBe('b');

    // A failure part-way opens the library open before again and is handed on.
    program.sent = [];
    program.fails.set('library_status', 'status unreadable');
    await expect(
      model.visit(async (open, read) => {
        await open('a');
        await read('library_status', {});
      }),
    ).rejects.toBe('status unreadable');
    await model.refresh();
    expect(program.opens()).toEqual(['open a', 'open b']);
    expect(model.view().id).toBe('b');

    // A press during the visit: no further library is visited, and the pressed one opens.
    program.sent = [];
    program.holding.add('library_open');
    const visiting = model.visit(round);
    await settle();
    const pressed = model.choose('c');
    await program.answer('library_open');
    await program.answer('library_open');
    await pressed;
    expect(program.opens()).toEqual(['open a', 'open c']);
    expect(model.view().id).toBe('c');
    expect(await settlesSoon(visiting)).toBe(false);
  });

  it('runs a restore beside the reads and the presses, and a press made meanwhile wins over it', async () => {
    const program = new Program('big', ['big', 'small', 'restored']);
    program.holding.add('library_restore');
    const model = await started(program);
    // Nothing pressed: the library it restored is the open one when it ends, and reads meanwhile
    // answer at once.
    // What the program and the page have open when the restore's answer is given: the answer comes
    // once the page shows the library open after the restore, so whatever takes it finds the frame
    // drawn for that library.
    const restore = () =>
      model.beside(() => program.send('library_restore', {})).then(() => program.open + ' shown ' + model.view().id);
    let restoring = restore();
    expect(await settlesSoon(model.read('work_record', {}))).toBe(true);
    await program.answer('library_restore');
    expect(await restoring).toBe('restored shown restored');

    // A press while it runs opens at once, and again over the restored library when it ends.
    restoring = restore();
    await settle();
    expect(await model.choose('small')).toBeNull();
    expect(program.open).toBe('small');
    await program.answer('library_restore');
    expect(await restoring).toBe('small shown small');
    expect(program.opens()).toEqual(['open small', 'open small']);
  });
});
