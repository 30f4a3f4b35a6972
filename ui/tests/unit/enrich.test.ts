import { describe, expect, it } from 'vitest';
import {
  activeRun,
  costLabel,
  costPlanLine,
  countNumber,
  countTime,
  failureName,
  givenText,
  moneySum,
  moreFailures,
  overCapLine,
  pricePerWork,
  recordId,
  reviewSet,
  roughDuration,
  runBadge,
  showMoreFailures,
  spendLine,
  statesDiffer,
  trialCards,
  trialTime,
  undoTarget,
  type CostPlan,
  type ReceiptRow,
  type RunnerInfo,
  type RunnerRun,
} from '../../src/enrich/model';

function run(id: string, state: string, extra: Partial<RunnerRun> = {}): RunnerRun {
  return {
    id,
    runner: 'wikidata',
    runner_version: '1',
    scope: { whole_library: true, order: 'arrival' },
    state,
    total: 1000,
    done: 250,
    failed: 0,
    started_at: '2026-12-14 04:00:00+00',
    finished_at: null,
    set_id: null,
    network: 'live',
    ...extra,
  };
}

const runner: RunnerInfo = {
  name: 'wikidata',
  title: 'Wikidata numbers',
  description: 'Finds the numbers.',
  version: '1',
  origin: 'internet',
  hosts: ['www.wikidata.org', 'query.wikidata.org'],
  reads: ['title', 'artist_display', 'date_text'],
  adds: ['object_wikidata'],
  needs_picture: false,
  cost_per_work_usd: 0,
  cost_cap_usd: null,
  usable: true,
  reason: null,
  folder: '/r/wikidata',
};

describe('money and time', () => {
  it.each([
    [0, '$0.00'],
    [1234.5, '$1,234.50'],
    [null, '$0.00'],
  ])('a money sum of %s is %s', (amount, shown) => expect(moneySum(amount)).toBe(shown));

  it.each([
    [0.0025, '$0.0025'],
    [0.1, '$0.10'],
    [0.123456, '$0.1235'],
  ])('a price of %s a work is %s', (amount, shown) => expect(pricePerWork(amount)).toBe(shown));

  it.each([
    [0, '1 sec'],
    [12_000, '12 sec'],
    [89_400, '89 sec'],
    [90_000, '2 min'],
    [89 * 60_000, '89 min'],
    [7_200_000, '2 hr'],
    [9_000_000, '2.5 hr'],
  ])('%s ms is roughly %s', (ms, shown) => expect(roughDuration(ms)).toBe(shown));

  it.each([
    [850, '850 ms'],
    [1530, '1.5 s'],
  ])('a count that took %s ms took %s', (ms, shown) => expect(countTime(ms)).toBe(shown));

  it('reads the number of a count whether the value is a number or holds one', () => {
    expect(countNumber({ value: 1234 })).toBe(1234);
    expect(countNumber({ value: { n: 7 } })).toBe(7);
  });

  it('times a whole library from a trial of five works', () => {
    expect(trialTime(12_000, 5, 3000)).toEqual({ label: '2 hr', note: 'measured: 5 works took 12 sec' });
    expect(trialTime(500, 0, 10).note).toBe('measured: 1 work took 1 sec');
  });
});

describe('cost plans', () => {
  const plan = (extra: Partial<CostPlan>): CostPlan => ({
    works: 1200,
    cost_per_work_usd: 0.002,
    estimate_usd: 2.4,
    cost_cap_usd: 5,
    within_cap: true,
    ...extra,
  });

  it('tells the plan and the cap, and warns only above a cap', () => {
    expect(costPlanLine(plan({}))).toBe('1,200 works × $0.002 a work = $2.40 planned. The cap is $5.00.');
    expect(overCapLine(plan({}))).toBeNull();
    const over = plan({ estimate_usd: 24, cost_per_work_usd: 0.02, within_cap: false });
    expect(overCapLine(over)).toBe(
      "This run would cost $24.00, above the program's cap of $5.00. Choose fewer works to run it.",
    );
    expect(costPlanLine(plan({ cost_cap_usd: null }))).toMatch(/This program has no cap\.$/);
  });

  it('shows no plan line for a free program without a cap', () => {
    const free = plan({ cost_per_work_usd: 0, estimate_usd: 0, cost_cap_usd: null });
    expect(costPlanLine(free)).toBeNull();
    expect(overCapLine(free)).toBeNull();
  });

  it('labels a program by its declared price', () => {
    expect(costLabel(runner)).toEqual({
      label: 'Free',
      note: 'no paid calls: it may reach only these sites: www.wikidata.org, query.wikidata.org',
    });
    expect(costLabel({ ...runner, hosts: [] }).note).toBe('no paid calls: it contacts no sites');
    expect(costLabel({ ...runner, cost_per_work_usd: 0.01, cost_cap_usd: 20 })).toEqual({
      label: '$0.01 a work',
      note: 'declared by the program: a run may cost $20.00 at most',
    });
  });
});

it('tells what a program is given for each work', () => {
  expect(givenText({ ...runner, reads: ['title', 'medium_text'], needs_picture: true })).toBe(
    'title; medium text; where the work came from and its number there; the reference this library uses for it; ' +
      'its picture file',
  );
});

describe('runs', () => {
  it.each([
    [run('a', 'paused'), 'paused at 25% (250 of 1,000)'],
    [run('a', 'paused', { done: 0, total: 0 }), 'paused at 0% (0 of 1)'],
    [run('a', 'ready'), 'ready — waiting for your review'],
    [run('a', 'stopped'), 'stopped'],
  ])('badges %#', (item, badge) => expect(runBadge(item)).toBe(badge));

  it.each([
    ['applied', 'applied — one Undo takes it back'],
    ['undone', 'undone — nothing of it is in the library'],
    ['discarded', 'discarded — nothing of it was written'],
    ['ready', 'ready — waiting for your review'],
    [null, 'ready — waiting for your review'],
  ])('badges a ready run by the state of its set %#', (state, badge) =>
    expect(runBadge(run('a', 'ready'), state)).toBe(badge),
  );

  it('takes the newest paused, running or ready run as active and the newest run with a set for review', () => {
    const runs = [
      run('trial', 'stopped', { set_id: 's-trial' }),
      run('b', 'ready', { set_id: 's-b' }),
      run('c', 'running'),
    ];
    expect(activeRun(runs)?.id).toBe('b');
    expect(reviewSet(runs)).toBe('s-trial');
    expect(activeRun([run('x', 'failed')])).toBeNull();
  });

  it('replaces the runs on a timed read only when a state changed or a run is new', () => {
    const held = [run('a', 'running')];
    expect(statesDiffer(held, [run('a', 'running', { done: 900 })])).toBe(false);
    expect(statesDiffer(held, [run('a', 'paused')])).toBe(true);
    expect(statesDiffer(held, [run('b', 'running'), run('a', 'running')])).toBe(true);
  });

  it.each([
    [{ spent_usd: 0, cost_cap_usd: null }, 'no cost so far'],
    [{ spent_usd: 0, cost_cap_usd: 5 }, 'spent $0.00 of the $5.00 cap'],
    [{ spent_usd: 1.5, cost_cap_usd: null }, 'spent $1.50, no cap'],
  ])('spend %#', (extra, line) =>
    expect(spendLine({ run_id: 'a', works_logged: 1, reported: 1, over_price: false, ...extra })).toBe(line),
  );

  it('shows more failures ten at a time, not above the failed count', () => {
    expect(showMoreFailures(5, 5, 12)).toBe(true);
    expect(moreFailures(5, 12)).toBe(12);
    expect(showMoreFailures(12, 12, 12)).toBe(false);
    expect(showMoreFailures(3, 5, 12)).toBe(false);
  });
});

describe('names and targets', () => {
  it.each([
    [{ title: 'Sunflowers', source: 'met', source_id: '436524' }, 'The Met, object 436524'],
    [{ title: 'Irises', source: 'harvard', source_id: '12' }, 'Harvard, object 12'],
    [{ title: 'Irises', source: 'rijks', source_id: 'SK-1' }, 'rijks, object SK-1'],
    [{ title: 'Irises', source: null, source_id: null }, 'Irises'],
    [{ title: null, source: 'met', source_id: '1' }, 'w-1#2'],
  ])('names a failed work %#', (work, name) => expect(failureName(work, 'w-1#2')).toBe(name));

  it('looks a work up by its id up to any "#"', () => {
    expect(recordId('abc#part')).toBe('abc');
    expect(recordId('abc')).toBe('abc');
  });

  it('undoes the newest runner receipt that is not undone', () => {
    const row = (receipt: string, kind: string, undone: string | null): ReceiptRow => ({
      receipt,
      kind,
      applied_at: '2026-12-14 04:00:00+00',
      facts_written: 3,
      undone_at: undone,
    });
    expect(
      undoTarget([row('u', 'set', null), row('r2', 'runner', '2026-12-14'), row('r1', 'runner', null)])?.receipt,
    ).toBe('r1');
    expect(undoTarget([row('s', 'set', null)])).toBeNull();
  });

  it('makes one trial card per distinct work, at most five, titled by the work or the field', () => {
    const rows = [1, 2, 3, 4, 5, 6, 7].flatMap((n) => [
      { n: n * 10, work_id: 'w' + n, title: n === 2 ? null : 'Work ' + n, field: 'object_wikidata', before: null, after: 'Q' + n },
      { n: n * 10 + 1, work_id: 'w' + n, title: 'Work ' + n, field: 'artist_wikidata', before: 'Q0', after: 'Q9' },
    ]);
    const cards = trialCards(rows);
    expect(cards.map((card) => card.id)).toEqual(['10', '20', '30', '40', '50']);
    expect(cards[1]).toEqual({ id: '20', workId: 'w2', title: 'object wikidata', before: '', after: 'Q2' });
  });
});
