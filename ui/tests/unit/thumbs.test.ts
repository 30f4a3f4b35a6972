import { describe, expect, it } from 'vitest';
import { askAgainMs, askThumb, tooBusy } from '../../src/shared/thumbAsk';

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
