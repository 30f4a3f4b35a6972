// The proposals review's rules that need no program: a card's title, the sources of a set, and the
// decisions with their accept history.

export type Decision = 'accepted' | 'rejected';

export interface Proposal {
  id: string;
  workId: string;
  image: string;
  title: string;
  before: string | null;
  after: string;
  source: string;
}

export interface ProposalRow {
  n: number;
  work_id: string;
  title: string | null;
  field: string;
  before: string | null;
  after: string | null;
  source: string;
}

export interface Source {
  key: string;
  label: string;
  count: number;
}

export function sourceKey(text: string): string {
  return text.trim().toLowerCase();
}

export function proposalOf(row: ProposalRow, image: string): Proposal {
  const field = row.field.replaceAll('_', ' ');
  const title = row.title !== null && row.title !== '' ? row.title + ' (' + field + ')' : field;
  return {
    id: String(row.n),
    workId: row.work_id,
    image,
    title,
    before: row.before,
    after: row.after ?? '',
    source: row.source === '' ? 'unknown' : row.source,
  };
}

// The set's own counts when it gave some, else one per loaded proposal; sources equal after
// trimming and lower-casing are one, labelled by the first form met; largest first.
export function sourcesOf(counts: { source: string; count: number }[] | null, proposals: Proposal[]): Source[] {
  const given = counts !== null && counts.length > 0 ? counts : proposals.map((p) => ({ source: p.source, count: 1 }));
  const merged: Source[] = [];
  for (const item of given) {
    const key = sourceKey(item.source);
    const found = merged.find((source) => source.key === key);
    if (found === undefined) merged.push({ key, label: item.source, count: item.count });
    else found.count += item.count;
  }
  return merged
    .map((source, index) => ({ source, index }))
    .sort((a, b) => b.source.count - a.source.count || a.index - b.index)
    .map((entry) => entry.source);
}

export type Decisions = Record<string, Decision>;
export type HistoryEntry = [string, Decision | undefined][];

// Pressing a mark: the same mark clears the decision, another sets it; an accept pushes its undo.
export function press(
  decisions: Decisions,
  history: HistoryEntry[],
  id: string,
  mark: Decision,
): { decisions: Decisions; history: HistoryEntry[] } {
  const before = decisions[id];
  const next = { ...decisions };
  if (before === mark) {
    delete next[id];
    return { decisions: next, history };
  }
  next[id] = mark;
  return { decisions: next, history: mark === 'accepted' ? [...history, [[id, before]]] : history };
}

export function acceptAll(
  decisions: Decisions,
  history: HistoryEntry[],
  proposals: Proposal[],
  key: string,
): { decisions: Decisions; history: HistoryEntry[] } {
  const taken = proposals.filter((p) => sourceKey(p.source) === key && decisions[p.id] === undefined);
  if (taken.length === 0) return { decisions, history };
  const next = { ...decisions };
  for (const p of taken) next[p.id] = 'accepted';
  return { decisions: next, history: [...history, taken.map((p) => [p.id, undefined])] };
}

// The newest entry is taken back; a rejection is never undone this way.
export function undoLast(decisions: Decisions, history: HistoryEntry[]): { decisions: Decisions; history: HistoryEntry[] } {
  const last = history[history.length - 1];
  if (last === undefined) return { decisions, history };
  const next = { ...decisions };
  for (const [id, before] of last) {
    if (next[id] !== 'accepted') continue;
    if (before === undefined) delete next[id];
    else next[id] = before;
  }
  return { decisions: next, history: history.slice(0, -1) };
}
