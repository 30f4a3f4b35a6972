// The Enrich screen's rules that need no program: the money and time formats, the cost plan lines,
// what a runner is given and where its facts come from, the run badge and spend line, which run is
// the active one, the failures' names and the undo target.
import { countWithNoun, grouped, parseDate } from '../shared/format';

export interface RunnerInfo {
  name: string;
  title: string;
  description: string;
  version: string;
  origin: string;
  hosts: string[];
  reads: string[];
  adds: string[];
  needs_picture: boolean;
  cost_per_work_usd: number | null;
  cost_cap_usd: number | null;
  usable: boolean;
  reason: string | null;
  folder: string;
}

export interface CostPlan {
  works: number;
  cost_per_work_usd: number | null;
  estimate_usd: number | null;
  cost_cap_usd: number | null;
  within_cap: boolean;
}

export interface RunnerRun {
  id: string;
  runner: string;
  runner_version: string;
  scope: Record<string, unknown>;
  state: string;
  total: number;
  done: number;
  failed: number;
  started_at: string;
  finished_at: string | null;
  set_id: string | null;
  network: string;
}

export interface Spend {
  run_id: string;
  works_logged: number;
  spent_usd: number | null;
  reported: number;
  cost_cap_usd: number | null;
  over_price: boolean;
}

export interface RunnerFailure {
  work_id: string;
  reason: string | null;
}

export interface NetLogRow {
  id: number;
  method: string;
  host: string;
  allowed: boolean;
  reason: string | null;
}

export interface ReceiptRow {
  receipt: string;
  kind: string;
  applied_at: string;
  facts_written: number;
  undone_at: string | null;
}

export type Scope = { selection_id: string } | { whole_library: true };

export function scopeOf(selection: { selectionId: string } | null): Scope {
  return selection === null ? { whole_library: true } : { selection_id: selection.selectionId };
}

export function scopeKey(selection: { selectionId: string } | null): string {
  return selection === null ? '' : selection.selectionId;
}

const finite = (n: number | null | undefined): number => (typeof n === 'number' && Number.isFinite(n) ? n : 0);

// "$1,234.50": always two decimals.
export function moneySum(amount: number | null): string {
  return '$' + finite(amount).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

// A price per work keeps up to four decimals: "$0.0025".
export function pricePerWork(amount: number | null): string {
  return '$' + finite(amount).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 4 });
}

// "12 sec", "40 min", "2 hr", "2.5 hr".
export function roughDuration(ms: number): string {
  const seconds = Math.max(1, Math.round(finite(ms) / 1000));
  if (seconds < 90) return seconds + ' sec';
  const minutes = Math.round(seconds / 60);
  if (minutes < 90) return minutes + ' min';
  return (seconds / 3600).toLocaleString('en-US', { maximumFractionDigits: 1 }) + ' hr';
}

// How long a count took: "850 ms", "1.5 s".
export function countTime(ms: number): string {
  if (ms < 1000) return Math.round(ms) + ' ms';
  return (ms / 1000).toFixed(1) + ' s';
}

// The number of a count's answer: its value, or the value's `n` when the value is an object.
export function countNumber(answer: { value: unknown }): number {
  const value = answer.value;
  if (typeof value === 'number') return value;
  if (value !== null && typeof value === 'object' && typeof (value as { n?: unknown }).n === 'number') {
    return (value as { n: number }).n;
  }
  return 0;
}

export function costPlanLine(plan: CostPlan): string | null {
  if (finite(plan.cost_per_work_usd) <= 0 && finite(plan.estimate_usd) <= 0) return null;
  return (
    countWithNoun(plan.works, 'work') +
    ' × ' +
    pricePerWork(plan.cost_per_work_usd) +
    ' a work = ' +
    moneySum(plan.estimate_usd) +
    ' planned. ' +
    (plan.cost_cap_usd === null ? 'This program has no cap.' : 'The cap is ' + moneySum(plan.cost_cap_usd) + '.')
  );
}

export function overCapLine(plan: CostPlan): string | null {
  if (plan.within_cap || plan.cost_cap_usd === null) return null;
  return (
    'This run would cost ' +
    moneySum(plan.estimate_usd) +
    ", above the program's cap of " +
    moneySum(plan.cost_cap_usd) +
    '. Choose fewer works to run it.'
  );
}

export function costLabel(runner: RunnerInfo): { label: string; note: string } {
  if (finite(runner.cost_per_work_usd) > 0) {
    return {
      label: pricePerWork(runner.cost_per_work_usd) + ' a work',
      note:
        'declared by the program: ' +
        (runner.cost_cap_usd === null ? 'no cap' : 'a run may cost ' + moneySum(runner.cost_cap_usd) + ' at most'),
    };
  }
  return {
    label: 'Free',
    note:
      runner.hosts.length === 0
        ? 'no paid calls: it contacts no sites'
        : 'no paid calls: it may reach only these sites: ' + runner.hosts.join(', '),
  };
}

const fieldLabels: Record<string, string> = {
  title: 'title',
  artist_display: 'artist name',
  artist_wikidata: "the artist's Wikidata number",
  object_wikidata: "the work's Wikidata number",
};

export function spaced(field: string): string {
  return field.replaceAll('_', ' ');
}

export function fieldLabel(field: string): string {
  return fieldLabels[field] ?? spaced(field);
}

// What the permission dialog says a runner is given for each work.
export function givenText(runner: RunnerInfo): string {
  const parts = runner.reads.map(fieldLabel);
  parts.push('where the work came from and its number there', 'the reference this library uses for it');
  if (runner.needs_picture) parts.push('its picture file');
  return parts.join('; ');
}

export function originText(origin: string): string {
  if (origin === 'internet') return 'the open internet';
  if (origin === 'measured') return 'measured by the tool';
  return origin;
}

// `setState` is the state of the run's set as the program holds it, when known: a ready run whose
// facts were applied, undone or discarded is no longer waiting for a review.
export function runBadge(run: RunnerRun, setState: string | null = null): string {
  if (run.state === 'ready' && setState === 'applied') return 'applied — one Undo takes it back';
  if (run.state === 'ready' && setState === 'undone') return 'undone — nothing of it is in the library';
  if (run.state === 'ready' && setState === 'discarded') return 'discarded — nothing of it was written';
  if (run.state === 'paused') {
    const total = run.total === 0 ? 1 : run.total;
    return (
      'paused at ' + Math.round((run.done / total) * 100) + '% (' + grouped(run.done) + ' of ' + grouped(total) + ')'
    );
  }
  if (run.state === 'ready') return 'ready — waiting for your review';
  return run.state;
}

// How full the progress bar is, from 0 to 100.
export function progressPercent(run: RunnerRun): number {
  if (run.total <= 0) return 0;
  return Math.min(100, (run.done / run.total) * 100);
}

export function spendLine(spend: Spend): string {
  if (finite(spend.spent_usd) <= 0 && spend.cost_cap_usd === null) return 'no cost so far';
  return (
    'spent ' +
    moneySum(spend.spent_usd) +
    (spend.cost_cap_usd === null ? ', no cap' : ' of the ' + moneySum(spend.cost_cap_usd) + ' cap')
  );
}

// The newest run that is paused, running or ready (the runs come newest first).
export function activeRun(runs: RunnerRun[]): RunnerRun | null {
  return runs.find((run) => run.state === 'paused' || run.state === 'running' || run.state === 'ready') ?? null;
}

export function reviewSet(runs: RunnerRun[]): string | null {
  return runs.find((run) => run.set_id !== null && run.set_id !== '')?.set_id ?? null;
}

// Whether a timed read of the runs changes what is held: some run's state differs, a run not held
// counting as different.
export function statesDiffer(held: RunnerRun[], next: RunnerRun[]): boolean {
  const states = new Map(held.map((run) => [run.id, run.state]));
  return next.some((run) => states.get(run.id) !== run.state);
}

// The failures limit after "Show more failures": ten more, not above the run's failed count.
export function moreFailures(limit: number, failed: number): number {
  return Math.min(limit + 10, failed);
}

export function showMoreFailures(shown: number, limit: number, failed: number): boolean {
  return shown < failed && shown >= limit;
}

const sourceLabels: Record<string, string> = { met: 'The Met', harvard: 'Harvard' };

// The name of a failed work from its record; the failure's work id when the record has neither.
export function failureName(
  work: { title: string | null; source: string | null; source_id: string | null },
  workId: string,
): string {
  const title = work.title ?? '';
  const sourceId = work.source_id ?? '';
  if (title !== '' && sourceId !== '') {
    const source = work.source ?? '';
    return (sourceLabels[source] ?? source) + ', object ' + sourceId;
  }
  return title !== '' ? title : workId;
}

export function recordId(workId: string): string {
  const hash = workId.indexOf('#');
  return hash < 0 ? workId : workId.slice(0, hash);
}

// The newest applied run that is not undone, among the receipts read.
export function undoTarget(rows: ReceiptRow[]): ReceiptRow | null {
  return rows.find((row) => row.kind === 'runner' && (row.undone_at === null || row.undone_at === '')) ?? null;
}

// "A run on 3 September applied 12 facts": the day and the full month name, in this computer's
// time zone.
export function undoLine(row: ReceiptRow, parse: (text: string) => Date | null): string {
  const at = parse(row.applied_at);
  const day = at === null ? row.applied_at : at.getDate() + ' ' + at.toLocaleString('en-GB', { month: 'long' });
  return 'A run on ' + day + ' applied ' + countWithNoun(row.facts_written, 'fact');
}

export interface TrialCard {
  id: string;
  workId: string;
  title: string;
  before: string;
  after: string;
}

// One card per distinct work, in row order, at most five.
export function trialCards(
  rows: { n: number; work_id: string; title: string | null; field: string; before: string | null; after: string | null }[],
): TrialCard[] {
  const cards: TrialCard[] = [];
  const seen = new Set<string>();
  for (const row of rows) {
    if (cards.length >= 5) break;
    if (seen.has(row.work_id)) continue;
    seen.add(row.work_id);
    cards.push({
      id: String(row.n),
      workId: row.work_id,
      title: row.title !== null && row.title !== '' ? row.title : spaced(row.field),
      before: row.before ?? '',
      after: row.after ?? '',
    });
  }
  return cards;
}

// The measured time of a trial: how long the whole scope would take, and what was measured.
export function trialTime(durationMs: number, trialTotal: number, works: number): { label: string; note: string } {
  const measured = Math.max(1, trialTotal);
  const perWork = durationMs / measured;
  return {
    label: roughDuration(perWork * works),
    note: 'measured: ' + countWithNoun(measured, 'work') + ' took ' + roughDuration(durationMs),
  };
}

// Hours and minutes, two digits each, of a program time; nothing for an absent one.
export function clockTime(at: Date | null): string {
  if (at === null) return '';
  return String(at.getHours()).padStart(2, '0') + ':' + String(at.getMinutes()).padStart(2, '0');
}

// A program time in milliseconds since the epoch; null when it is not a time.
export function parseTime(text: string): number | null {
  return parseDate(text)?.getTime() ?? null;
}
