import { describe, expect, it } from 'vitest';
import {
  afterTick,
  allPicked,
  isPicked,
  nothingPicked,
  pickedCount,
  savedAs,
  type Picking,
} from '../../src/library/model';

const filter = { query: 'harbour' };

function ticks(picking: Picking, ...ids: string[]): Picking {
  return ids.reduce(afterTick, picking);
}

describe('the Library selection', () => {
  it('unticking one work from "all" leaves every other work selected, and ticking it again takes it back', () => {
    const all = allPicked(237);
    const unticked = afterTick(all, 'w7');
    expect(unticked.mode).toBe('all');
    expect(pickedCount(unticked)).toBe(236);
    expect(isPicked(unticked, 'w7')).toBe(false);
    expect(isPicked(unticked, 'w8')).toBe(true);
    expect(savedAs(unticked, filter)).toEqual({ command: 'catalog_select', args: { filter, except: ['w7'] } });

    const back = afterTick(unticked, 'w7');
    expect(pickedCount(back)).toBe(237);
    expect(isPicked(back, 'w7')).toBe(true);
    expect(savedAs(back, filter)).toEqual({ command: 'catalog_select', args: { filter } });
  });

  it('ticks one by one, and nothing left picked is no selection', () => {
    const two = ticks(nothingPicked, 'a', 'b');
    expect(two.mode).toBe('picked');
    expect(pickedCount(two)).toBe(2);
    expect(savedAs(two, filter)).toEqual({ command: 'catalog_select_ids', args: { ids: ['a', 'b'] } });
    const cases: [string, Picking][] = [
      ['the last tick taken off', ticks(nothingPicked, 'a', 'a')],
      ['the only work of "all" unticked', afterTick(allPicked(1), 'a')],
      ['an empty "all"', allPicked(0)],
    ];
    for (const [what, picking] of cases) {
      expect(picking.mode, what).toBe('none');
      expect(savedAs(picking, filter), what).toBeNull();
    }
  });
});
