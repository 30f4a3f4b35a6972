// Where the curator runs programs over the library or over works chosen in the Library: the
// programs, counting and cost before a run, the internet permission, a five-work trial, and the
// start; the run itself, its review and its undo are below (RunsPanel).
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { transport } from '../bridge/transport';
import { call } from '../client/client';
import { useLoad } from '../shared/load';
import { askThumb } from '../shared/thumbAsk';
import { pageSentence, shownSentence } from '../client/sentences';
import type { ScreenProps } from '../root/screens';
import { Dialog } from '../shared/Dialog';
import { AlertLine, RetryAlert } from '../shared/fields';
import { countWithNoun, grouped, noun } from '../shared/format';
import { EmptyState, ErrorState } from '../shared/StateBoxes';
import {
  costLabel,
  costPlanLine,
  countNumber,
  countTime,
  givenText,
  originText,
  overCapLine,
  parseTime,
  scopeKey,
  scopeOf,
  spaced,
  trialCards,
  trialTime,
  type CostPlan,
  type RunnerInfo,
  type RunnerRun,
  type TrialCard,
} from './model';
import { RunsPanel, useRuns } from './RunsPanel';

type CountState =
  | { state: 'counting' }
  | { state: 'failed'; sentence: string }
  | { state: 'ready'; works: number; ms: number; plan: CostPlan };

interface Brief {
  key: string;
  runner: string;
  title: string;
  blurb: string;
  adds: string[];
  works: number;
  worksNote: string;
  time: { label: string; note: string };
  cost: { label: string; note: string };
  cards: (TrialCard & { picture: string })[];
}

type BriefPlan = { state: 'loading' } | { state: 'failed'; sentence: string } | { state: 'ready'; plan: CostPlan };

const listMs = 2000;
const trialPollMs = 400;
const trialLimitMs = 60_000;

const sentences = {
  list: 'The programs could not be loaded. Try loading them again.',
  count: 'The works or their cost could not be read. Nothing was run. Try counting again before you run.',
  briefPlan: 'The cost of this run could not be read, so it cannot start yet. Try again.',
  allowedRead: 'The permission could not be read. Nothing was run. Try again.',
  allow: 'It could not be allowed. Nothing was contacted. Try again.',
  forbid: 'The permission could not be taken back. Try again.',
  trial: 'The trial did not run. Nothing was saved. Try again.',
  start: 'The run did not start. Nothing was changed. Try again.',
  kit: 'The starter kit could not be saved. Nothing was replaced. Choose another folder and try again.',
};

const wait = (ms: number) => new Promise((resolve) => window.setTimeout(resolve, ms));

async function pictureOf(workId: string, wanted: () => boolean): Promise<string> {
  try {
    const path = await askThumb(() => call('thumb_path', { workId }), wanted);
    return path !== null ? transport().convertFileSrc(path) : '';
  } catch {
    return '';
  }
}

export function EnrichScreen(props: ScreenProps) {
  const selection = props.enrichSelection;
  const key = scopeKey(selection);
  const scope = scopeOf(selection);
  const keyRef = useRef(key);
  keyRef.current = key;
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const runsState = useRuns();
  const { readRuns, setBanner } = runsState;

  // The programs, read at opening and every two seconds; an unchanged answer keeps the table.
  const [runners, setRunners] = useState<RunnerInfo[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const heldList = useRef('');
  const readList = useCallback(async () => {
    setRunners(null);
    setListError(null);
    try {
      const list = await call<RunnerInfo[]>('runner_list');
      if (!live.current) return;
      heldList.current = JSON.stringify(list);
      setRunners(list);
    } catch (failure) {
      if (live.current) setListError(pageSentence(sentences.list, failure));
    }
  }, []);

  // Where the programs are looked for, so the curator knows where to drop one; a failure names none.
  const [folders, setFolders] = useState<string[]>([]);
  useEffect(() => {
    call<string[]>('runner_folders')
      .then((list) => {
        if (live.current && Array.isArray(list)) setFolders(list);
      })
      .catch(() => {});
  }, []);
  const where = folders.length === 0 ? '' : ' (' + folders.join(' or ') + ')';

  const [allowed, setAllowed] = useState<string[]>([]);
  const readAllowed = useCallback(async (): Promise<string[]> => {
    const list = await call<string[]>('runner_internet_allowed');
    if (live.current) setAllowed(list);
    return list;
  }, []);

  useEffect(() => {
    void readList();
    readAllowed().catch(() => {});
    void readRuns();
    const timer = window.setInterval(() => {
      call<RunnerInfo[]>('runner_list')
        .then((list) => {
          const text = JSON.stringify(list);
          if (!live.current || text === heldList.current) return;
          heldList.current = text;
          setRunners(list);
          setListError(null);
        })
        .catch(() => {});
    }, listMs);
    return () => window.clearInterval(timer);
  }, [readList, readAllowed, readRuns]);

  // Counts belong to one scope key and are emptied when it changes.
  const [counts, setCounts] = useState<{ key: string; byRunner: Record<string, CountState> }>({ key, byRunner: {} });
  const shownCounts = counts.key === key ? counts.byRunner : {};
  const setCount = (forKey: string, runner: string, value: CountState) => {
    if (forKey !== keyRef.current) return;
    setCounts((held) => ({
      key: forKey,
      byRunner: { ...(held.key === forKey ? held.byRunner : {}), [runner]: value },
    }));
  };
  const count = async (runner: string) => {
    const forKey = key;
    setCount(forKey, runner, { state: 'counting' });
    try {
      const [answer, plan] = await Promise.all([
        call<{ value: unknown; elapsed_ms: number }>('runner_count', { runner, scope }),
        call<CostPlan>('runner_cost_plan', { runner, scope }),
      ]);
      if (live.current) setCount(forKey, runner, { state: 'ready', works: countNumber(answer), ms: answer.elapsed_ms, plan });
    } catch (failure) {
      if (live.current) setCount(forKey, runner, { state: 'failed', sentence: pageSentence(sentences.count, failure) });
    }
  };

  // The permission asked before anything that may contact a site.
  const [permission, setPermission] = useState<{ runner: RunnerInfo; then: () => void; busy: boolean } | null>(null);
  const [permissionError, setPermissionError] = useState<string | null>(null);
  const runnersRef = useRef(runners);
  runnersRef.current = runners;
  const guard = useCallback(
    (name: string, then: () => void) => {
      setPermissionError(null);
      const runner = runnersRef.current?.find((item) => item.name === name);
      if (runner === undefined || runner.hosts.length === 0) {
        then();
        return;
      }
      readAllowed()
        .then((list) => {
          if (!live.current) return;
          if (list.includes(name)) then();
          else setPermission({ runner, then, busy: false });
        })
        .catch((failure) => {
          if (live.current) setPermissionError(pageSentence(sentences.allowedRead, failure));
        });
    },
    [readAllowed],
  );
  const allow = async () => {
    if (permission === null || permission.busy) return;
    const { runner, then } = permission;
    setPermission({ ...permission, busy: true });
    try {
      await call('runner_internet_allow', { runner: runner.name, hosts: runner.hosts });
      await readAllowed().catch(() => {});
      if (!live.current) return;
      setPermission(null);
      then();
    } catch (failure) {
      if (!live.current) return;
      setPermission(null);
      setPermissionError(pageSentence(sentences.allow, failure));
    }
  };
  const forbid = async (runner: string) => {
    setPermissionError(null);
    try {
      await call('runner_internet_forbid', { runner });
    } catch (failure) {
      if (live.current) setPermissionError(pageSentence(sentences.forbid, failure));
    }
    readAllowed().catch(() => {});
  };

  // The trial: five works run, their proposals shown as cards, then stopped and dropped.
  const [trying, setTrying] = useState<string | null>(null);
  const [trialError, setTrialError] = useState<string | null>(null);
  const [brief, setBrief] = useState<Brief | null>(null);
  const trial = async (runner: RunnerInfo) => {
    const forKey = key;
    const forScope = scope;
    setTrying(runner.name);
    setTrialError(null);
    let started: { run_id: string; selection_id: string };
    try {
      started = await call('runner_trial_start', { runner: runner.name, n: 5, scope: forScope });
    } catch (failure) {
      if (live.current) {
        setTrialError(shownSentence(sentences.trial, failure));
        setTrying(null);
      }
      return;
    }
    const since = Date.now();
    try {
      let run: RunnerRun | undefined;
      for (;;) {
        await wait(trialPollMs);
        if (!live.current) break;
        const runs = await call<RunnerRun[]>('runner_runs');
        run = runs.find((item) => item.id === started.run_id);
        if ((run !== undefined && run.state !== 'running') || Date.now() - since >= trialLimitMs) break;
      }
      if (run === undefined || run.state !== 'ready') {
        throw new Error('the trial run ended as ' + (run?.state ?? 'a run that was not found'));
      }
      let cards: Brief['cards'] = [];
      if (run.set_id !== null && run.set_id !== '') {
        const page = await call<{ rows: Parameters<typeof trialCards>[0] }>('proposals_page', {
          setId: run.set_id,
          limit: 20,
          after: null,
        });
        const plain = trialCards(page.rows);
        const pictures = await Promise.all(plain.map((card) => pictureOf(card.workId, () => live.current)));
        cards = plain.map((card, index) => ({ ...card, picture: pictures[index] ?? '' }));
      }
      const startedAt = parseTime(run.started_at);
      const finishedAt = run.finished_at === null ? null : parseTime(run.finished_at);
      const duration =
        startedAt !== null && finishedAt !== null ? Math.max(1, finishedAt - startedAt) : Date.now() - since;
      const works = countNumber(await call<{ value: unknown }>('runner_count', { runner: runner.name, scope: forScope }));
      if (!live.current) return;
      setBrief({
        key: forKey,
        runner: runner.name,
        title: runner.title,
        blurb: runner.description,
        adds: runner.adds,
        works,
        worksNote:
          'works this program can fill in, counted in ' + (forKey === '' ? 'your library' : 'the works you chose'),
        time: trialTime(duration, run.total, works),
        cost: costLabel(runner),
        cards,
      });
    } catch (failure) {
      if (live.current) setTrialError(pageSentence(sentences.trial, failure));
    } finally {
      await call('runner_stop', { runId: started.run_id }).catch(() => {});
      await call('selection_drop', { selectionId: started.selection_id }).catch(() => {});
      if (live.current) setTrying(null);
    }
  };

  // The brief's cost plan, read whenever a brief is shown and on "Try again".
  const shownBrief = brief !== null && brief.key === key ? brief : null;
  const [briefPlan, setBriefPlan] = useState<BriefPlan | null>(null);
  const [briefPlanAsked, setBriefPlanAsked] = useState(0);
  const [startStatus, setStartStatus] = useState<string | null>(null);
  const briefRunner = shownBrief?.runner ?? null;
  useLoad(
    () => {
      if (briefRunner === null) {
        setBriefPlan(null);
        return null;
      }
      setBriefPlan({ state: 'loading' });
      return call<CostPlan>('runner_cost_plan', { runner: briefRunner, scope: scopeOf(selection) });
    },
    [brief, key, briefPlanAsked],
    {
      onAnswer: (plan) => setBriefPlan({ state: 'ready', plan }),
      onFailure: (failure) => setBriefPlan({ state: 'failed', sentence: pageSentence(sentences.briefPlan, failure) }),
    },
  );

  // Starting a run.
  const startFromTable = (runner: string) => {
    const counted = shownCounts[runner];
    if (counted?.state !== 'ready' || !counted.plan.within_cap) return;
    guard(runner, () => {
      call('runner_start', { runner, scope })
        .then(() => {
          if (live.current) void readRuns();
        })
        .catch((failure) => {
          if (live.current) setBanner(shownSentence(sentences.start, failure));
        });
    });
  };
  const startFromBrief = () => {
    if (shownBrief === null || briefPlan?.state !== 'ready' || !briefPlan.plan.within_cap) return;
    const works = shownBrief.works;
    guard(shownBrief.runner, () => {
      call('runner_start', { runner: shownBrief.runner, scope })
        .then(() => {
          if (!live.current) return;
          setStartStatus('Started on ' + countWithNoun(works, 'work') + '. It runs in the background.');
          void readRuns();
        })
        .catch((failure) => {
          if (live.current) setStartStatus(shownSentence(sentences.start, failure));
        });
    });
  };

  // The starter kit.
  const [kit, setKit] = useState<{ saving: boolean; saved: string | null; error: string | null }>({
    saving: false,
    saved: null,
    error: null,
  });
  const saveKit = async () => {
    setKit((held) => ({ ...held, saving: true }));
    try {
      const folder = await call<string | null>('folder_pick', { prompt: 'Choose where to save the starter kit' });
      if (typeof folder !== 'string' || folder === '') {
        if (live.current) setKit((held) => ({ ...held, saving: false }));
        return;
      }
      if (live.current) setKit({ saving: true, saved: null, error: null });
      const saved = await call<string>('starter_kit_save', { folder });
      if (live.current) setKit({ saving: false, saved, error: null });
    } catch (failure) {
      if (live.current) setKit({ saving: false, saved: null, error: pageSentence(sentences.kit, failure) });
    }
  };

  const plan = briefPlan?.state === 'ready' ? briefPlan.plan : null;
  return (
    <div class="enrich-screen">
      <h1 class="visually-hidden">Enrich</h1>
      {selection !== null && (
        <p class="enrich-scope">
          <b>{grouped(selection.count)}</b>
          {' ' + noun(selection.count, 'work') + ' selected in the Library. Counts and runs below are on these only.'}
        </p>
      )}
      {shownBrief !== null && (
        <section class="card enrich-brief" aria-label="Trial">
          <p class="eyebrow">Programs · enrich any database</p>
          <h2 class="title-2">{shownBrief.title}</h2>
          <p class="muted">{shownBrief.blurb}</p>
          <dl class="enrich-figures">
            {(
              [
                ['Works', grouped(shownBrief.works), shownBrief.worksNote],
                ['Time', shownBrief.time.label, shownBrief.time.note],
                ['Cost', shownBrief.cost.label, shownBrief.cost.note],
                ['Saved now', '0', 'nothing is saved until you review the changes'],
              ] as const
            ).map(([kicker, value, note]) => (
              <div key={kicker}>
                <dt>{kicker}</dt>
                <dd>{value}</dd>
                <dd class="muted">{note}</dd>
              </div>
            ))}
          </dl>
          <p class="eyebrow">
            {'Try it first · ' + shownBrief.cards.length + ' ' + noun(shownBrief.cards.length, 'work') + ', nothing saved'}
          </p>
          <ul class="trial-cards">
            {shownBrief.cards.map((card) => (
              <li
                key={card.id}
                class="trial-card"
                aria-label={card.title}
                style={card.picture === '' ? undefined : { backgroundImage: 'url("' + card.picture + '")' }}
              >
                <span class="trial-card-title">{card.title}</span>
                <span class="trial-card-values">
                  <s>{card.before === '' ? '—' : card.before}</s>
                  {' →'} <b>{card.after}</b>
                </span>
              </li>
            ))}
          </ul>
          <div class="enrich-run-bar">
            <p>
              <b>Looks right?</b>{' '}
              {'Each proposal keeps its source.' +
                (shownBrief.adds.length > 0 ? ' This program adds: ' + shownBrief.adds.map(spaced).join(', ') + '.' : '')}
            </p>
            <button
              type="button"
              class="button"
              disabled={plan === null || !plan.within_cap}
              onClick={startFromBrief}
            >
              {'Run on ' + grouped(shownBrief.works) + ' →'}
            </button>
          </div>
          {plan !== null && costPlanLine(plan) !== null && <p class="muted">{costPlanLine(plan)}</p>}
          {plan !== null && <AlertLine text={overCapLine(plan)} />}
          {briefPlan?.state === 'failed' && (
            <RetryAlert text={briefPlan.sentence} onRetry={() => setBriefPlanAsked((n) => n + 1)} />
          )}
          {startStatus !== null && (
            <p class="notice" role="status">
              {startStatus}
            </p>
          )}
        </section>
      )}
      <AlertLine text={permissionError} />
      {permission !== null && (
        <Dialog
          title={'Let ' + permission.runner.title + ' use the internet?'}
          onClose={() => {
            if (!permission.busy) setPermission(null);
          }}
        >
          <p>It will contact:</p>
          <ul class="mono">
            {permission.runner.hosts.map((site) => (
              <li key={site}>{site}</li>
            ))}
          </ul>
          <p>
            {'For each work it is given: ' +
              givenText(permission.runner) +
              '. It can send any of these to the sites above. The sites also see this computer\'s internet (IP) address.'}
          </p>
          <p class="muted">Nothing is contacted unless you allow it. You can take this back on this screen.</p>
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={() => setPermission(null)}>
              Not now
            </button>
            <button type="button" class="button" disabled={permission.busy} onClick={() => void allow()}>
              Allow
            </button>
          </div>
        </Dialog>
      )}
      <section class="enrich-programs" aria-label="Programs">
        {runners === null && listError === null && <p class="loading">Loading programs…</p>}
        {listError !== null && (
          <ErrorState title="The programs could not be listed" detail={listError} onRetry={() => void readList()} />
        )}
        {runners !== null && runners.length === 0 && (
          <EmptyState
            compact
            title="No programs yet"
            message={'Drop a program’s folder into the Runners folder' + where + ' and it will appear here.'}
            action="Check again"
            onAction={() => void readList()}
          />
        )}
        {runners !== null && runners.length > 0 && (
          <table class="runner-table">
            <thead>
              <tr>
                <th>Program</th>
                <th>Reads</th>
                <th>Adds</th>
                <th>Where its facts come from</th>
                <th>Would touch</th>
                <th aria-label="Actions" />
              </tr>
            </thead>
            <tbody>
              {runners.map((runner) => {
                const counted = shownCounts[runner.name];
                const ready = counted?.state === 'ready' ? counted : null;
                const overCap = ready === null ? null : overCapLine(ready.plan);
                const planLine = ready === null ? null : costPlanLine(ready.plan);
                return (
                  <tr key={runner.name}>
                    <td>{runner.name}</td>
                    <td>{runner.reads[0] ?? ''}</td>
                    <td>{runner.adds.length > 0 ? runner.adds.join(', ') : runner.description}</td>
                    <td>
                      <span class="chip">{originText(runner.origin)}</span>
                      {runner.hosts.length > 0 && <span class="muted">{' ' + runner.hosts.join(', ')}</span>}
                      {allowed.includes(runner.name) && (
                        <span class="enrich-allowed">
                          {'Allowed to use the internet '}
                          <button type="button" class="button secondary small" onClick={() => void forbid(runner.name)}>
                            Stop allowing
                          </button>
                        </span>
                      )}
                    </td>
                    <td class="would-touch">
                      {counted === undefined && '—'}
                      {counted?.state === 'counting' && '…'}
                      {counted?.state === 'failed' && (
                        <RetryAlert text={counted.sentence} onRetry={() => void count(runner.name)} />
                      )}
                      {ready !== null && (
                        <>
                          <b>{grouped(ready.works)}</b>
                          {ready.ms > 0 && ' in ' + countTime(ready.ms)}
                          {planLine !== null && <p class="muted">{planLine}</p>}
                          <AlertLine text={overCap} />
                        </>
                      )}
                    </td>
                    <td class="runner-actions">
                      <button type="button" class="button secondary small" onClick={() => void count(runner.name)}>
                        Count…
                      </button>
                      <button
                        type="button"
                        class="button secondary small"
                        title="Try first on 5 works, nothing saved"
                        disabled={trying !== null}
                        onClick={() => guard(runner.name, () => void trial(runner))}
                      >
                        {trying === runner.name ? 'Trying…' : 'Try first…'}
                      </button>
                      <button
                        type="button"
                        class="button small"
                        title={overCap ?? 'Run…'}
                        disabled={ready === null || !ready.plan.within_cap}
                        onClick={() => startFromTable(runner.name)}
                      >
                        Run…
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
        <AlertLine text={trialError} />
        <p class="footnote muted">
          {'The programs are the folders in the Runners folder' +
            where +
            '. Drop a folder in and it appears here. “Count…” says how many works a run would touch before it starts; a run never starts without its count shown.'}
        </p>
        <div class="enrich-kit">
          <button type="button" class="button secondary" disabled={kit.saving} onClick={() => void saveKit()}>
            Save starter kit…
          </button>
          <span class="muted">The guide and an example for writing your own program.</span>
          {kit.saved !== null && (
            <p class="notice" role="status">
              {'Saved in ' + kit.saved + '. Start with the guide in that folder.'}
            </p>
          )}
          <AlertLine text={kit.error} />
        </div>
      </section>
      <RunsPanel state={runsState} guard={guard} librariesChanged={props.librariesChanged} />
    </div>
  );
}
