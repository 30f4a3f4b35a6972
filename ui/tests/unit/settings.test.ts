import { describe, expect, it } from 'vitest';
import { labelForName, librarySourcesSummary, placePhrase, shownMode, statusLine } from '../../src/settings/model';

describe('the Settings screen', () => {
  it('summarises the named read-only picture folders, five at most', () => {
    const named = (n: number) => Array.from({ length: n }, (_, i) => ({ name: 'F' + (i + 1) }));
    expect(librarySourcesSummary(undefined)).toBe('No read-only picture folders are set.');
    expect(librarySourcesSummary([{ path: '/x' }, null, { name: 3 }])).toBe('No read-only picture folders are set.');
    expect(librarySourcesSummary(named(5))).toBe('read-only folders: F1 · F2 · F3 · F4 · F5');
    expect(librarySourcesSummary([...named(7), { path: '/unnamed' }])).toBe(
      'read-only folders: F1 · F2 · F3 · F4 · F5 · and 2 more',
    );
  });

  it('labels a new library "sample" only when its name says so, in any case', () => {
    expect(labelForName('My SAMPLE works')).toBe('sample');
    expect(labelForName('Examples')).toBeUndefined();
  });

  it('shows the chosen storage mode before the saved one, and "beside" without either', () => {
    expect(shownMode(null, null)).toBe('beside');
    expect(shownMode(null, { database: { mode: 'packed' } })).toBe('packed');
    expect(shownMode('beside', { database: { mode: 'packed' } })).toBe('beside');
  });

  it('counts the works of a row and marks the open library', () => {
    const info = { id: 'a', name: 'A' };
    expect(statusLine({ info, works: 1, size: 0, current: true })).toBe('1 work · open');
    expect(statusLine({ info, works: 12345, size: 0, current: false })).toBe('12,345 works');
  });
});

describe('the Problems region', () => {
  it('names where a logged failure happened', () => {
    const cases: [string, string][] = [
      ['panic: index out of range', 'in the app itself'],
      ['stage_send', 'while writing a release file'],
      ['stage_correction', 'while making a change'],
      ['group_detail', 'while working on a collection'],
      ['backup', 'while backing up the library'],
      ['library open', 'during “library open”'],
      ['odd_place_name', 'during “odd place name”'],
      ['constructor', 'during “constructor”'],
    ];
    for (const [place, phrase] of cases) expect(placePhrase(place)).toBe(phrase);
  });
});
