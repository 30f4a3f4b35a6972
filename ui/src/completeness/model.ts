// Pure rules of the Completeness screen: the gaps, the percentage, the bar colours and the sources.
import type { CatalogFilter } from '../root/screens';

export interface Gap {
  key: string;
  label: string;
  filter: CatalogFilter;
  runnerField: string | null;
}

export const gaps: readonly Gap[] = [
  { key: 'image', label: 'Image', filter: { has_picture: false }, runnerField: null },
  { key: 'maker', label: 'Maker', filter: { lacks_field: ['artist_display'] }, runnerField: null },
  { key: 'date', label: 'Date', filter: { lacks_field: ['date_text'] }, runnerField: null },
  { key: 'medium', label: 'Medium', filter: { lacks_field: ['medium'] }, runnerField: null },
  { key: 'credit', label: 'Credit line', filter: { lacks_field: ['credit_line'] }, runnerField: null },
  { key: 'rights', label: 'Rights status', filter: { rights: ['unknown'] }, runnerField: null },
  { key: 'wikidata', label: 'Wikidata link', filter: { lacks_field: ['artist_wikidata'] }, runnerField: 'artist_wikidata' },
];

// The share filled, in whole percent: 100 only when every work is filled, 0 only when none is.
export function percent(filled: number, total: number): number {
  if (total <= 0) return 0;
  const p = (100 * filled) / total;
  if (filled < total && p > 99) return 99;
  if (filled > 0 && p < 1) return 1;
  return Math.floor(p + 0.5);
}

export function barColour(p: number): string {
  if (p >= 95) return 'var(--healthy)';
  if (p >= 85) return 'var(--external)';
  if (p >= 70) return 'var(--gold)';
  return 'var(--curator)';
}

export interface GapFigure {
  gap: Gap;
  toFix: number;
  filled: number;
  percent: number;
}

// The gaps with their figures, the most to fix first; equal ones keep the table's order.
export function gapFigures(works: number, toFix: readonly number[]): GapFigure[] {
  return gaps
    .map((gap, index) => {
      const n = toFix[index] ?? 0;
      return { gap, toFix: n, filled: works - n, percent: percent(works - n, works) };
    })
    .sort((a, b) => b.toFix - a.toFix);
}

const sourceNames: Record<string, string> = {
  met: 'Metropolitan Museum',
  nypl: 'NYPL',
  harvard: 'Harvard',
  getty: 'Getty',
  europeana: 'Europeana',
};

export function sourceName(key: string): string {
  return sourceNames[key.toLowerCase()] ?? key;
}

export interface SourceRows {
  shown: { name: string; n: number }[];
  more: { sources: number; works: number } | null;
}

// The four largest sources by name, and the rest summed.
export function sourceRows(pairs: readonly [string, number][]): SourceRows {
  const sorted = [...pairs].sort((a, b) => b[1] - a[1]);
  const rest = sorted.slice(4);
  return {
    shown: sorted.slice(0, 4).map(([key, n]) => ({ name: sourceName(key), n })),
    more: rest.length === 0 ? null : { sources: rest.length, works: rest.reduce((sum, [, n]) => sum + n, 0) },
  };
}

export interface RunnerInfo {
  name: string;
  title: string;
  usable: boolean;
  adds: string[];
}

// The gap a program can fill that has the most works to fix, with the first usable program of the
// list that adds its field.
export function suggestedGap(
  figures: readonly GapFigure[],
  runners: readonly RunnerInfo[],
): { figure: GapFigure; runner: RunnerInfo } | null {
  let best: { figure: GapFigure; runner: RunnerInfo } | null = null;
  for (const figure of figures) {
    const field = figure.gap.runnerField;
    if (field === null || figure.toFix <= 0) continue;
    const runner = runners.find((item) => item.usable && item.adds.includes(field));
    if (runner === undefined) continue;
    if (best === null || figure.toFix > best.figure.toFix) best = { figure, runner };
  }
  return best;
}
