import { describe, expect, it } from 'vitest';
import { AskSlots, askAgainMs, askThumb, tooBusy } from '../../src/shared/thumbAsk';

// A program that answers the given answers in turn, and a wait that only counts.
function program(answers: unknown[]) {
  const asked: number[] = [];
  const waited: number[] = [];
  let shown = true;
  return {
    asked,
    waited,
    hide: () => {
      shown = false;
    },
    ask: () => {
      asked.push(asked.length);
      return Promise.resolve(answers[Math.min(asked.length - 1, answers.length - 1)]);
    },
    wanted: () => shown,
    wait: (ms: number) => {
      waited.push(ms);
      return Promise.resolve();
    },
  };
}

describe('thumbnails', () => {
  it('asks again after a pause while the program is too busy, and takes the first other answer', async () => {
    const cases: [unknown[], string | null, number][] = [
      [['/t/a.jpg'], '/t/a.jpg', 1],
      [[null], null, 1],
      [[''], null, 1],
      [[{ busy: true }, { busy: true }, '/t/b.jpg'], '/t/b.jpg', 3],
      [[{ busy: true }, null], null, 2],
      // Anything but a busy answer ends the asking, an unknown shape as no picture.
      [[{ busy: false }], null, 1],
    ];
    for (const [answers, path, asks] of cases) {
      const p = program(answers);
      expect(await askThumb(p.ask, p.wanted, p.wait)).toBe(path);
      expect(p.asked.length).toBe(asks);
      expect(p.waited).toEqual(Array(asks - 1).fill(askAgainMs));
    }
  });

  it('stops asking once the picture is no longer shown', async () => {
    const p = program([{ busy: true }]);
    const wait = (ms: number) => {
      if (p.waited.length === 2) p.hide();
      return p.wait(ms);
    };
    expect(await askThumb(p.ask, p.wanted, wait)).toBeNull();
    expect(p.asked.length).toBe(3);

    const hidden = program([{ busy: true }]);
    hidden.hide();
    expect(await askThumb(hidden.ask, hidden.wanted, hidden.wait)).toBeNull();
    expect(hidden.asked.length).toBe(1);
    expect(hidden.waited).toEqual([]);
  });

  it('knows the busy answer from every other', () => {
    expect([{ busy: true }, { busy: false }, null, '/t/a.jpg', 'busy', [true]].map(tooBusy)).toEqual([
      true,
      false,
      false,
      false,
      false,
      false,
    ]);
  });
});

describe('thumbnail asks at once', () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const noWait = () => Promise.resolve();

  it('keeps at most the bound under way, starts the others in order, and skips one no longer wanted', async () => {
    const slots = new AskSlots(2);
    const started: string[] = [];
    const answer = new Map<string, { resolve: (value: unknown) => void; reject: (failure: unknown) => void }>();
    const shown = new Set(['a', 'b', 'c', 'd', 'e']);
    const asked = ['a', 'b', 'c', 'd', 'e'].map((key) =>
      askThumb(
        () => {
          started.push(key);
          return new Promise((resolve, reject) => answer.set(key, { resolve, reject }));
        },
        () => shown.has(key),
        noWait,
        slots,
      ).catch((failure: unknown) => 'failed: ' + String(failure)),
    );
    await settle();
    expect(started).toEqual(['a', 'b']);

    // "c" is no longer shown when "a" is answered: its turn passes to "d", unasked.
    shown.delete('c');
    answer.get('a')!.resolve('/t/a.jpg');
    await settle();
    expect(started).toEqual(['a', 'b', 'd']);

    // A failed ask gives its turn back too; a busy one takes a turn again to ask again.
    answer.get('b')!.reject('the program could not be reached');
    await settle();
    expect(started).toEqual(['a', 'b', 'd', 'e']);
    answer.get('d')!.resolve({ busy: true });
    await settle();
    expect(started).toEqual(['a', 'b', 'd', 'e', 'd']);
    answer.get('d')!.resolve('/t/d.jpg');
    answer.get('e')!.resolve(null);
    expect(await Promise.all(asked)).toEqual(['/t/a.jpg', 'failed: the program could not be reached', null, '/t/d.jpg', null]);

    // Every turn was given back: as many asks as the bound start at once again.
    const again: string[] = [];
    const answers: ((value: unknown) => void)[] = [];
    const more = ['f', 'g', 'h'].map((key) =>
      askThumb(
        () => {
          again.push(key);
          return new Promise((resolve) => answers.push(resolve));
        },
        () => true,
        noWait,
        slots,
      ),
    );
    await settle();
    expect(again).toEqual(['f', 'g']);
    answers[0]!('/t/f.jpg');
    await settle();
    expect(again).toEqual(['f', 'g', 'h']);
    answers[1]!(null);
    answers[2]!(null);
    expect(await Promise.all(more)).toEqual(['/t/f.jpg', null, null]);
  });
});
