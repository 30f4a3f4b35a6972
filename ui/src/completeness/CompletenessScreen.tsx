import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';
import { pageSentence } from '../client/sentences';
import type { ScreenProps } from '../root/screens';
import { countWithNoun, grouped, noun } from '../shared/format';
import { lookingLine, useAfterPictureLook, usePictureLook } from '../shared/pictureLook';
import { EmptyState, ErrorState } from '../shared/StateBoxes';
import {
  barColour,
  gapFigures,
  gaps,
  percent,
  sourceRows,
  suggestedGap,
  type GapFigure,
  type RunnerInfo,
  type SourceRows,
} from './model';

interface Measured {
  works: number;
  figures: GapFigure[];
  provenance: number;
  sources: SourceRows;
  suggestion: { runnerTitle: string; label: string; n: number } | null;
}

type State = { state: 'loading' } | { state: 'error' } | { state: 'ready'; value: Measured };

async function exactCount(filter: Record<string, unknown>): Promise<number> {
  const answer = await call<{ value: { n: number } }>('catalog_count', { filter, exact: true });
  return answer.value.n;
}

async function sourcesOf(): Promise<SourceRows> {
  try {
    const answer = await call<{ value: { sources: [string | null, number][] } }>('catalog_facets', { filter: {} });
    return sourceRows(answer.value.sources.map(([key, n]) => [key ?? '—', n]));
  } catch {
    return { shown: [], more: null };
  }
}

async function suggestionFor(figures: GapFigure[]): Promise<Measured['suggestion']> {
  try {
    const runners = await call<RunnerInfo[]>('runner_list');
    const best = suggestedGap(figures, runners);
    if (best === null) return null;
    const counted = await call<number | { n: number }>('runner_count', {
      runner: best.runner.name,
      scope: { whole_library: true },
    });
    const n = typeof counted === 'number' ? counted : counted.n;
    return { runnerTitle: best.runner.title, label: best.figure.gap.label, n };
  } catch {
    return null;
  }
}

// How much of the catalogue is filled, gap by gap, each gap one press away from its works in the
// Library.
export function CompletenessScreen(props: ScreenProps) {
  const [measured, setMeasured] = useState<State>({ state: 'loading' });

  // Measured again after a look at the picture files, the figures shown stay until the new ones
  // are read; only the newest measurement is shown.
  const measuring = useRef(0);
  const measure = useCallback(async (again = false) => {
    const mine = ++measuring.current;
    if (!again) setMeasured({ state: 'loading' });
    try {
      const works = await exactCount({});
      const [toFix, withoutSource] = await Promise.all([
        Promise.all(gaps.map((gap) => exactCount(gap.filter))),
        exactCount({ lacks_source_ref: true }),
      ]);
      const figures = gapFigures(works, toFix);
      const [sources, suggestion] = await Promise.all([sourcesOf(), suggestionFor(figures)]);
      if (mine !== measuring.current) return;
      setMeasured({
        state: 'ready',
        value: { works, figures, provenance: percent(works - withoutSource, works), sources, suggestion },
      });
    } catch (failure) {
      if (mine !== measuring.current) return;
      pageSentence('The completeness figures could not be read. Try again.', failure);
      setMeasured({ state: 'error' });
    }
  }, []);

  useEffect(() => {
    void measure();
  }, [measure]);

  const look = usePictureLook();
  useAfterPictureLook(look, () => void measure(true));

  if (measured.state === 'loading') {
    return (
      <div class="completeness-screen">
        <h2 class="title-1">How complete is the collection</h2>
        <p class="muted">Counting the works…</p>
      </div>
    );
  }
  if (measured.state === 'error') {
    return (
      <ErrorState
        title="Completeness could not be measured"
        detail="The counts could not be read from the library. Check that a library is open, then try again."
        onRetry={() => void measure()}
      />
    );
  }
  const value = measured.value;
  if (value.works === 0) {
    return (
      <EmptyState
        title="No works to measure yet"
        message="Completeness counts how much of each field the works in the library carry. Bring works in and the gaps appear here."
        action="Bring in works"
        onAction={() => props.navigate('bringin')}
      />
    );
  }
  return (
    <div class="completeness-screen">
      <h2 class="title-1">How complete is the collection</h2>
      <p class="headline">{countWithNoun(value.works, 'work') + ' · ' + value.provenance + '% with provenance'}</p>
      {look?.looking === true && (
        <p class="status-line" role="status">
          {lookingLine}
        </p>
      )}
      <p class="muted">The gaps, biggest first. “Show them” opens exactly those works in the library.</p>
      <ul class="gap-rows" aria-label="Gaps">
        {value.figures.map((figure) => (
          <li class="gap-row" key={figure.gap.key}>
            <span class="gap-label">{figure.gap.label}</span>
            <span
              class="gap-bar"
              role="progressbar"
              aria-label={figure.gap.label}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={figure.percent}
            >
              <span style={{ width: figure.percent + '%', background: barColour(figure.percent) }} />
            </span>
            <span class="gap-percent">{figure.percent + '%'}</span>
            <span class="muted">{grouped(figure.toFix) + ' to fix'}</span>
            <button
              type="button"
              class="button secondary"
              disabled={figure.toFix === 0}
              onClick={() => props.showInLibrary(figure.gap.filter)}
            >
              Show them
            </button>
          </li>
        ))}
      </ul>
      <section class="card" aria-label="By source">
        <h3 class="headline">By source</h3>
        {value.sources.shown.length === 0 ? (
          <p class="muted">No sources recorded.</p>
        ) : (
          <table class="history-table">
            <tbody>
              {value.sources.shown.map((row) => (
                <tr key={row.name}>
                  <td>{row.name}</td>
                  <td>{grouped(row.n)}</td>
                </tr>
              ))}
              {value.sources.more !== null && (
                <tr>
                  <td>{'+ ' + value.sources.more.sources + ' more'}</td>
                  <td>{grouped(value.sources.more.works)}</td>
                </tr>
              )}
            </tbody>
          </table>
        )}
      </section>
      {value.suggestion !== null && (
        <section class="card" aria-label="Program suggestion">
          <h3 class="headline">Program suggestion</h3>
          <p>
            {'“' +
              value.suggestion.label +
              '” can be filled for ' +
              grouped(value.suggestion.n) +
              ' ' +
              noun(value.suggestion.n, 'work') +
              ' by ' +
              value.suggestion.runnerTitle +
              '.'}
          </p>
          <button type="button" class="button" onClick={() => props.navigate('enrich')}>
            Set up program →
          </button>
        </section>
      )}
    </div>
  );
}
