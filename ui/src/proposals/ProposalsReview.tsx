import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { transport } from '../bridge/transport';
import { call } from '../client/client';
import { pageSentence } from '../client/sentences';
import { grouped } from '../shared/format';
import { askThumb } from '../shared/thumbAsk';
import {
  acceptAll,
  press,
  proposalOf,
  sourceKey,
  sourcesOf,
  undoLast,
  type Decision,
  type Decisions,
  type HistoryEntry,
  type Proposal,
  type ProposalRow,
} from './model';

interface ReadySetRow {
  set_id: string;
  label: string;
  runner: string | null;
  facts: number;
}

interface ProposalsPage {
  total: number;
  rows: ProposalRow[];
  next: string | null;
  source_counts: { source: string; count: number }[];
}

interface ReadySet {
  setId: string;
  runner: string;
  proposals: Proposal[];
  total: number;
  sourceCounts: { source: string; count: number }[] | null;
}

interface CardState {
  decisions: Decisions;
  history: HistoryEntry[];
  source: string | null; // the chosen source's key; null for all sources
  confirming: boolean;
  sentence: string | null;
}

const pageRows = 200;
const heldRows = 5000;
const thumbWorks = 200;

const freshCard = (decisions: Decisions = {}): CardState => ({
  decisions,
  history: [],
  source: null,
  confirming: false,
  sentence: null,
});

// Its pictures are asked for again while the program is too busy for them and `wanted` holds.
async function loadSet(row: ReadySetRow, wanted: () => boolean): Promise<ReadySet> {
  const rows: ProposalRow[] = [];
  let page = await call<ProposalsPage>('proposals_page', { setId: row.set_id, limit: pageRows, after: null });
  const total = page.total;
  const sourceCounts = page.source_counts ?? null;
  rows.push(...page.rows);
  while (page.next !== null && rows.length < heldRows) {
    page = await call<ProposalsPage>('proposals_page', { setId: row.set_id, limit: pageRows, after: page.next });
    rows.push(...page.rows);
  }
  const works = [...new Set(rows.map((r) => r.work_id))].slice(0, thumbWorks);
  const images = new Map<string, string>();
  await Promise.all(
    works.map(async (workId) => {
      try {
        const path = await askThumb(() => call('thumb_path', { workId }), wanted);
        if (path !== null) images.set(workId, transport().convertFileSrc(path));
      } catch {
        // A work without a picture shows its card without one.
      }
    }),
  );
  return {
    setId: row.set_id,
    runner: row.runner ?? row.label,
    proposals: rows.map((r) => proposalOf(r, images.get(r.work_id) ?? '')),
    total,
    sourceCounts,
  };
}

// The program runs' proposals waiting for review, one card per ready set: each proposed fact
// accepted or rejected, then the accepted ones split off and applied, the rejected ones removed.
export function ProposalsReview(props: {
  onConfirmed: () => void;
  // The library changed (accepted facts applied): the frame reads it again.
  librariesChanged: () => void;
}) {
  const [sets, setSets] = useState<ReadySet[]>([]);
  const [failed, setFailed] = useState(false);
  const [cards, setCards] = useState<Record<string, CardState>>({});
  const carried = useRef<Record<string, Decisions>>({});
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    setFailed(false);
    try {
      const ready = await call<ReadySetRow[]>('proposals_ready_sets');
      const loaded: ReadySet[] = [];
      for (const row of ready) {
        if (row.facts === 0) continue;
        const set = await loadSet(row, () => shown.current);
        if (set.proposals.length > 0) loaded.push(set);
      }
      setSets(loaded);
      setCards((current) => {
        const next: Record<string, CardState> = {};
        for (const set of loaded) {
          next[set.setId] = current[set.setId] ?? freshCard(carried.current[set.setId]);
        }
        return next;
      });
    } catch {
      setSets([]);
      setFailed(true);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const update = (setId: string, change: (card: CardState) => CardState) =>
    setCards((current) => ({ ...current, [setId]: change(current[setId] ?? freshCard()) }));

  const confirm = async (set: ReadySet, card: CardState) => {
    const accepted = set.proposals.filter((p) => card.decisions[p.id] === 'accepted').map((p) => Number(p.id));
    const rejected = set.proposals.filter((p) => card.decisions[p.id] === 'rejected').map((p) => Number(p.id));
    update(set.setId, (c) => ({ ...c, confirming: true, sentence: null }));
    let sentence: string | null = null;
    const carry: Record<string, Decisions> = {};
    const asDecisions = (rows: number[], decision: Decision, into: Decisions = {}) => {
      for (const n of rows) into[String(n)] = decision;
      return into;
    };
    let stop = false;
    if (accepted.length > 0) {
      let target = set.setId;
      try {
        const split = await call<string | null>('proposals_split', { setId: set.setId, rows: accepted });
        if (typeof split === 'string' && split !== '') target = split;
        const plan = await call<{ hash: string }>('set_plan', { setId: target });
        await call('set_apply', { setId: target, reviewedHash: plan.hash });
        props.librariesChanged();
      } catch (failure) {
        stop = true;
        sentence = pageSentence('Nothing was written. Your choices are kept; confirm again when ready.', failure);
        carry[target] = asDecisions(accepted, 'accepted');
        carry[set.setId] = asDecisions(rejected, 'rejected', carry[set.setId] ?? {});
      }
    }
    if (!stop) {
      try {
        if (rejected.length > 0) {
          const left = await call<number>('proposals_reject', { setId: set.setId, rows: rejected });
          if (left === 0) await call('set_discard', { setId: set.setId });
        } else if (accepted.length > 0) {
          const ready = await call<ReadySetRow[]>('proposals_ready_sets');
          if (ready.some((row) => row.set_id === set.setId && row.facts === 0)) {
            await call('set_discard', { setId: set.setId });
          }
        }
      } catch (failure) {
        sentence = pageSentence(
          'The accepted rows were applied, but the rejected rows could not be removed. Review again to remove them.',
          failure,
        );
        carry[set.setId] = asDecisions(rejected, 'rejected');
      }
    }
    carried.current = sentence === null ? {} : carry;
    setCards((current) => {
      const next = { ...current };
      const mine = next[set.setId] ?? freshCard();
      next[set.setId] = { ...mine, confirming: false, sentence };
      if (sentence !== null) {
        for (const id of Object.keys(carry)) {
          const card = next[id] ?? freshCard(carry[id]);
          next[id] = {
            ...card,
            sentence,
            decisions: id === set.setId ? { ...card.decisions, ...carry[id] } : card.decisions,
          };
        }
      }
      return next;
    });
    await load();
    props.onConfirmed();
  };

  if (failed) {
    return (
      <div class="alert" role="alert">
        The proposals waiting for review could not be loaded. Try again.{' '}
        <button type="button" class="button secondary" onClick={() => void load()}>
          Try again
        </button>
      </div>
    );
  }
  return (
    <>
      {sets.map((set) => {
        const card = cards[set.setId] ?? freshCard(carried.current[set.setId]);
        const sources = sourcesOf(set.sourceCounts, set.proposals);
        const shown =
          card.source === null ? set.proposals : set.proposals.filter((p) => sourceKey(p.source) === card.source);
        const loaded = set.proposals.length;
        const more = set.total - loaded;
        const acceptedCount = set.proposals.filter((p) => card.decisions[p.id] === 'accepted').length;
        const rejectedCount = set.proposals.filter((p) => card.decisions[p.id] === 'rejected').length;
        const allKey = card.source ?? sources[0]?.key ?? null;
        const allLabel = sources.find((s) => s.key === allKey)?.label ?? '';
        return (
          <section key={set.setId} class="card proposals-card" aria-label={'Proposals of ' + set.runner}>
            <p class="eyebrow">{'Review · prepared by program “' + set.runner + '”'}</p>
            <h2 class="title-2">{grouped(set.total) + ' proposals waiting'}</h2>
            <p class="muted">
              Nothing has changed yet. Accept what is right, the rest stays as it was. Everything can be undone.
            </p>
            <div class="chips" role="group" aria-label="Filter by source">
              <button
                type="button"
                class="chip"
                aria-pressed={card.source === null}
                onClick={() => update(set.setId, (c) => ({ ...c, source: null }))}
              >
                All sources
              </button>
              {sources.map((source) => (
                <button
                  key={source.key}
                  type="button"
                  class="chip"
                  aria-pressed={card.source === source.key}
                  onClick={() => update(set.setId, (c) => ({ ...c, source: source.key }))}
                >
                  {source.label} <span class="muted">{grouped(source.count)}</span>
                </button>
              ))}
            </div>
            <ul class="proposal-grid">
              {shown.map((proposal) => {
                const decision = card.decisions[proposal.id];
                const mark = (which: Decision, glyph: string, label: string) =>
                  decision === undefined || decision === which ? (
                    <button
                      type="button"
                      class={'round-button proposal-mark ' + which}
                      aria-label={label + ' ' + proposal.title}
                      aria-pressed={decision === which}
                      onClick={() =>
                        update(set.setId, (c) => ({ ...c, ...press(c.decisions, c.history, proposal.id, which) }))
                      }
                    >
                      {glyph}
                    </button>
                  ) : null;
                return (
                  <li key={proposal.id} class={'proposal' + (decision === undefined ? '' : ' decided')}>
                    <div
                      class="proposal-picture"
                      role="img"
                      aria-label={proposal.title}
                      style={proposal.image === '' ? undefined : { backgroundImage: 'url("' + proposal.image + '")' }}
                    >
                      <div class="proposal-marks">
                        {mark('accepted', '✓', 'Accept')}
                        {mark('rejected', '✕', 'Reject')}
                      </div>
                    </div>
                    <p class="proposal-title">{proposal.title}</p>
                    <p>
                      <s>{proposal.before ?? '—'}</s>
                      {' →'} <b>{proposal.after}</b>
                    </p>
                    <p class="mono">{proposal.source}</p>
                  </li>
                );
              })}
            </ul>
            {more > 0 && (
              <p class="muted">
                {'Showing the first ' +
                  grouped(loaded) +
                  ' of ' +
                  grouped(set.total) +
                  '. Confirm applies only what you accepted here; the rest keeps waiting.'}
              </p>
            )}
            {card.sentence !== null && (
              <div class="alert" role="alert">
                {card.sentence}
              </div>
            )}
            <div class="decision-bar" role="group" aria-label="Review decisions">
              <div>
                <b>{acceptedCount + ' accepted · ' + rejectedCount + ' rejected'}</b>
                <div class="muted">
                  {'of ' + grouped(loaded) + ' shown' + (more > 0 ? ' · ' + grouped(more) + ' more' : '')}
                </div>
              </div>
              <button
                type="button"
                class="chip"
                disabled={allKey === null}
                onClick={() =>
                  allKey !== null &&
                  update(set.setId, (c) => ({ ...c, ...acceptAll(c.decisions, c.history, set.proposals, allKey) }))
                }
              >
                {'Accept all ' + allLabel + (more > 0 ? ' shown' : '')}
              </button>
              <button
                type="button"
                class="chip"
                disabled={card.history.length === 0}
                onClick={() => update(set.setId, (c) => ({ ...c, ...undoLast(c.decisions, c.history) }))}
              >
                Undo
              </button>
              <button
                type="button"
                class="round-button"
                aria-label="Confirm accepted proposals"
                disabled={card.confirming || acceptedCount + rejectedCount === 0}
                onClick={() => void confirm(set, card)}
              >
                ✓
              </button>
            </div>
          </section>
        );
      })}
    </>
  );
}
