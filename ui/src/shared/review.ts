import { countWithNoun, grouped } from './format';

// The counts of a change set's review plan, as the program gives them.
export interface PlanCounts {
  works_added?: number;
  works_changed?: number;
  works_unchanged?: number;
  works_withdrawn?: number;
  facts_added: number;
  facts_overwritten: number;
  facts_removed: number;
  unchanged: number;
}

// What a review leads with: the works added, changed and left alone, then the facts behind them.
export function reviewFigures(plan: PlanCounts): { works: [string, number][]; facts: [string, number][] } {
  const works: [string, number][] = [
    ['New works', plan.works_added ?? 0],
    ['Works changed', plan.works_changed ?? 0],
    ['Works left as they are', plan.works_unchanged ?? 0],
  ];
  if ((plan.works_withdrawn ?? 0) > 0) works.push(['Works withdrawn', plan.works_withdrawn ?? 0]);
  const facts: [string, number][] = [
    ['Values written', plan.facts_added + plan.facts_overwritten],
    ['of them replacing a value', plan.facts_overwritten],
    ['Values removed', plan.facts_removed],
    ['Values already as they are', plan.unchanged],
  ];
  return { works, facts };
}

// One sentence of the same: "69,202 new works, 0 works changed and 0 left as they are."
export function reviewSentence(plan: Pick<PlanCounts, 'works_added' | 'works_changed' | 'works_unchanged'>): string {
  const added = plan.works_added ?? 0;
  const changed = plan.works_changed ?? 0;
  const alone = plan.works_unchanged ?? 0;
  return (
    (added === 1 ? '1 new work' : grouped(added) + ' new works') +
    ', ' +
    countWithNoun(changed, 'work') +
    ' changed and ' +
    grouped(alone) +
    ' left as ' +
    (alone === 1 ? 'it is' : 'they are') +
    '.'
  );
}

// The sample's rows grouped by work, in the order they come.
export function sampleByWork<T extends { work_id?: string; work: string }>(rows: readonly T[]): { work: string; rows: T[] }[] {
  const groups: { key: string; work: string; rows: T[] }[] = [];
  for (const row of rows) {
    const key = row.work_id ?? row.work;
    const last = groups[groups.length - 1];
    if (last !== undefined && last.key === key) last.rows.push(row);
    else groups.push({ key, work: row.work, rows: [row] });
  }
  return groups.map(({ work, rows: list }) => ({ work, rows: list }));
}

// The works a Review & add plan touches, from its lines: a work with a "new work" line is new, one
// with any line that changes something is changed, one whose lines are all already so is left as it
// is. Lines of collections and releases name no work (the nil id) and are counted apart.
export const noWork = '00000000-0000-0000-0000-000000000000';

export function planWorks(
  entries: readonly { work_id?: string; target?: string; kind: string }[],
): { works_added: number; works_changed: number; works_unchanged: number; other_changes: number } {
  const works = new Map<string, 'added' | 'changed' | 'unchanged'>();
  let other = 0;
  for (const entry of entries) {
    const changes = entry.kind !== 'Unchanged';
    if (entry.work_id === undefined || entry.work_id === '' || entry.work_id === noWork) {
      if (changes) other += 1;
      continue;
    }
    const was = works.get(entry.work_id) ?? 'unchanged';
    const now = entry.target === 'work' && entry.kind === 'Added' ? 'added' : changes ? 'changed' : 'unchanged';
    if (was === 'added' || now === 'added') works.set(entry.work_id, 'added');
    else works.set(entry.work_id, was === 'changed' || now === 'changed' ? 'changed' : 'unchanged');
  }
  const count = (state: string) => [...works.values()].filter((value) => value === state).length;
  return {
    works_added: count('added'),
    works_changed: count('changed'),
    works_unchanged: count('unchanged'),
    other_changes: other,
  };
}
