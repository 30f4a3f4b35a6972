import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call, openLibrary } from '../client/client';
import { useLoad } from '../shared/load';
import { AlertLine } from '../shared/fields';
import { shownSentence } from '../client/sentences';
import { addExistingFolder, NewLibraryDialog } from '../libraries/NewLibraryDialog';
import { useKept } from '../root/kept';
import { currentLibraryId, type LibraryList } from '../root/library';
import type { CatalogFilter, ScreenProps } from '../root/screens';
import { duration, grouped, noun, shortCount } from '../shared/format';
import { PictureFolderNotice } from '../shared/PictureFolderNotice';
import { EmptyState, ErrorState } from '../shared/StateBoxes';
import {
  countText,
  showingLine,
  appendTiles,
  clampedPosition,
  bulkTemplate,
  filterIsEmpty,
  pageSize,
  removableChips,
  rightsGroupOn,
  rightsGroups,
  sourceDisplayName,
  toggledHidden,
  toggledRights,
  toggledSource,
  withProvenance,
  withQuery,
  type BulkTemplate,
  type Mapping,
  type Order,
  type RailKey,
  type WorkCard,
} from './model';
import { AddWorkPanel, BulkReview, SelectionBar, useSelection } from './selection';
import { PositionRail } from './PositionRail';
import { Tile } from './Tile';

interface Timed<T> {
  value: T;
  elapsed_ms: number;
}

type Pair = [string | null, number];

interface Facets {
  sources: Pair[];
  rights: Pair[];
}

interface LibraryStatusFull {
  info: { name: string; label?: string | null };
  works: number;
  opened_ms?: number;
}

// The count of one filter and order, tagged with them: it is shown only with the tiles of the same.
interface Count {
  n: number;
  exact: boolean;
  ms: number;
  tag: string;
}

const orders: readonly [Order, string][] = [
  ['arrival', 'arrival'],
  ['artist', 'maker'],
  ['date', 'date'],
];

function tagOf(filter: CatalogFilter, order: Order): string {
  return JSON.stringify([filter, order]);
}

function facetCount(pairs: Pair[] | undefined, values: readonly string[]): number {
  return (pairs ?? []).reduce((sum, [key, n]) => sum + (key !== null && values.includes(key) ? n : 0), 0);
}

// The home screen: every work of the open library, with search, chips, the position rail, the
// count of what the filter matches and the selection the curator acts on.
export function LibraryScreen(props: ScreenProps) {
  const [phase, setPhase] = useState<'loading' | 'ready' | 'error'>('loading');
  const [errorSentence, setErrorSentence] = useState('');
  const [list, setList] = useState<LibraryList | null>(null);
  const [status, setStatus] = useState<LibraryStatusFull | null>(null);
  const [template, setTemplate] = useState<BulkTemplate | null>(null);
  const [wholeFacets, setWholeFacets] = useState<Facets | null>(null);
  const [lacking, setLacking] = useState<number | null>(null);
  const [mappings, setMappings] = useState<Mapping[]>([]);
  const [filter, setFilterKept] = useKept<CatalogFilter>(props.keep, 'library.filter', {});
  const [order, setOrder] = useKept<Order>(props.keep, 'library.order', 'arrival');
  const [keptPosition, setKeptPosition] = useKept<number>(props.keep, 'library.position', 0);
  const startPosition = useRef(keptPosition);
  const [position, setPosition] = useState(0);
  const [typedPosition, setTypedPosition] = useState('1');
  const [tiles, setTiles] = useState<WorkCard[]>([]);
  const [tilesTag, setTilesTag] = useState('');
  const [offset, setOffset] = useState(0);
  const [next, setNext] = useState<string | null>(null);
  // The corrected search words the works shown were found by, when the words as typed found none.
  const [showingFor, setShowingFor] = useState<string | null>(null);
  const [pageMs, setPageMs] = useState<number | null>(null);
  const [count, setCount] = useState<Count | null>(null);
  const [facets, setFacets] = useState<Facets>({ sources: [], rights: [] });
  const [pendingSearch, setPendingSearch] = useState(0);
  const [railEnds, setRailEnds] = useState<[RailKey | null, RailKey | null]>([null, null]);
  const [loads, setLoads] = useState(0);
  const [emptyError, setEmptyError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const asking = useRef(false);
  const tag = tagOf(filter, order);
  const currentTag = useRef(tag);
  currentTag.current = tag;
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const fail = useCallback((sentence: string) => {
    if (!live.current) return;
    setErrorSentence(sentence);
    setPhase('error');
  }, []);

  const setFilter = useCallback(
    (nextFilter: CatalogFilter) => {
      setFilterKept(nextFilter);
    },
    [setFilterKept],
  );

  const selection = useSelection({
    filter,
    keep: props.keep,
    onFailure: () => fail('The selection could not be saved.'),
    report: props.setLibrarySelection,
  });

  const load = useCallback(async () => {
    setPhase('loading');
    try {
      const libraries = await call<LibraryList>('library_list');
      if (!live.current) return;
      setList(libraries);
      if (currentLibraryId(libraries) === null) {
        setStatus(null);
        setPhase('ready');
        return;
      }
      const nextStatus = await call<LibraryStatusFull>('library_status');
      const workspace = await call('workspace_status');
      if (!live.current) return;
      setStatus(nextStatus);
      setTemplate(bulkTemplate(workspace));
    } catch {
      fail('The library could not be opened. Try again.');
      return;
    }
    const [whole, lacks] = await Promise.all([
      call<Timed<Facets>>('catalog_facets', { filter: {} }).catch(() => null),
      call<Timed<{ n: number }>>('catalog_count', { filter: { lacks_source_ref: true }, exact: true }).catch(() => null),
    ]);
    if (!live.current) return;
    setWholeFacets(whole?.value ?? null);
    setLacking(typeof lacks?.value?.n === 'number' ? lacks.value.n : null);
    if (props.libraryInitialFilter !== null) {
      // A filter handed over starts at its first work: the kept place belongs to the filter before.
      startPosition.current = 0;
      setFilter(props.libraryInitialFilter);
    }
    setPosition(0);
    setTypedPosition('1');
    setPhase('ready');
    setLoads((n) => n + 1);
  }, [fail, props.libraryInitialFilter, setFilter]);

  useEffect(() => {
    void call('ui_ready', { screen: 'Library' }).catch(() => {});
    call<Mapping[]>('mapping_list')
      .then((answer) => {
        if (live.current && Array.isArray(answer)) setMappings(answer);
      })
      .catch(() => {});
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, when the screen opens
  }, []);

  const hasLibrary = phase === 'ready' && status !== null;

  // A jump; `counted`, the count of the same filter, is shown together with the works it brings.
  const jump = useCallback(
    async (target: number, counted: Count | null = null) => {
      const askedTag = currentTag.current;
      try {
        const page = await call<
          Timed<{ works: WorkCard[]; position: number; next: string | null; showing_for?: string }>
        >(
          'catalog_page_at',
          { filter, order, position: target, limit: pageSize },
        );
        if (!live.current || currentTag.current !== askedTag) return;
        setTiles(page.value.works);
        setTilesTag(askedTag);
        if (counted !== null && counted.tag === askedTag) setCount(counted);
        setPosition(page.value.position);
        setKeptPosition(page.value.position);
        setOffset(page.value.position);
        setTypedPosition(grouped(page.value.position + 1));
        setNext(page.value.next ?? null);
        setShowingFor(page.value.showing_for ?? null);
        setPageMs(page.elapsed_ms);
      } catch {
        fail('That position could not be loaded.');
      }
    },
    [filter, order, fail, setKeptPosition],
  );

  // A page of the filter after the cursor (the first page without one). Only one is asked at a
  // time, and an answer for a filter or order no longer shown is dropped. With `counting`, the
  // count of the same filter, the page waits for it and both are shown together.
  const askPage = useCallback(
    (after: string | null, use: (works: WorkCard[]) => void, counting: Promise<Count> | null = null) => {
      asking.current = true;
      const askedTag = currentTag.current;
      const paged = call<Timed<{ works: WorkCard[]; next: string | null; showing_for?: string }>>('catalog_page', {
        filter,
        order,
        after,
        limit: pageSize,
      });
      paged.catch(() => fail('The works could not be loaded.'));
      Promise.all([paged, counting])
        .then(([page, counted]) => {
          if (!live.current || currentTag.current !== askedTag) return;
          use(page.value.works);
          if (counted !== null) setCount(counted);
          setNext(page.value.next ?? null);
          if (after === null) setShowingFor(page.value.showing_for ?? null);
          setPageMs(page.elapsed_ms);
        })
        // A failed page or count has put the screen into its error state already.
        .catch(() => {})
        .finally(() => {
          asking.current = false;
        });
    },
    [filter, order, fail],
  );

  // The count, the facets and the first page (or the kept position, once) of the filter.
  useEffect(() => {
    if (!hasLibrary) return;
    const remembered = startPosition.current;
    startPosition.current = 0;
    setPosition(0);
    // Another filter or order starts at its first work, and so does the place kept for coming back.
    if (remembered === 0) setKeptPosition(0);
    const askedTag = tag;
    // The count is shown with the filter's first works, never over the works of the filter before.
    const counted = call<Timed<{ n: number; exact: boolean }>>('catalog_count', { filter, exact: true }).then(
      (answer): Count => ({ n: answer.value.n, exact: answer.value.exact, ms: answer.elapsed_ms, tag: askedTag }),
    );
    counted.catch(() => fail('The count could not be loaded.'));
    call<Timed<Facets>>('catalog_facets', { filter })
      .then((answer) => {
        if (live.current && currentTag.current === askedTag) setFacets(answer.value);
      })
      .catch(() => {
        if (live.current) setFacets({ sources: [], rights: [] });
      });
    if (remembered > 0) {
      // The kept place, within the works the filter matches now (fewer after an undo, say).
      counted.then(
        (answer) => {
          if (live.current && currentTag.current === askedTag) void jump(clampedPosition(remembered, answer.n), answer);
        },
        () => {},
      );
      return;
    }
    askPage(
      null,
      (works) => {
        setTiles(works);
        setTilesTag(askedTag);
        setOffset(0);
      },
      counted,
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- asks again only when the library, the filter or a reload changes
  }, [hasLibrary, tag, loads]);

  // A change promoted, applied or undone (from the Review & add bar, say): the library's figures,
  // the count and the works shown are read again, at the same place when it still exists.
  const seenRound = useRef(props.changeRound);
  useEffect(() => {
    if (seenRound.current === props.changeRound) return;
    seenRound.current = props.changeRound;
    if (!hasLibrary) return;
    const askedTag = tag;
    call<LibraryStatusFull>('library_status')
      .then((next) => {
        if (live.current) setStatus(next);
      })
      .catch(() => {});
    call<Timed<{ n: number; exact: boolean }>>('catalog_count', { filter, exact: true })
      .then((answer) => {
        if (!live.current || currentTag.current !== askedTag) return;
        const counted = { n: answer.value.n, exact: answer.value.exact, ms: answer.elapsed_ms, tag: askedTag };
        void jump(clampedPosition(offset, answer.value.n), counted);
      })
      .catch(() => fail('The count could not be loaded.'));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only when a change ended
  }, [props.changeRound]);

  const morePage = useCallback(() => {
    if (asking.current || next === null || tilesTag !== tag) return;
    askPage(next, (works) => {
      const kept = appendTiles(tiles, offset, works);
      setTiles(kept.tiles);
      setOffset(kept.offset);
    });
  }, [next, tilesTag, tag, tiles, offset, askPage]);

  // The rail's ends: the first and the last work of the whole library in the order shown.
  const libraryWorks = status?.works ?? 0;
  useLoad(
    () => {
      setRailEnds([null, null]);
      if (!hasLibrary || libraryWorks <= 0) return null;
      const at = (position: number) =>
        call<Timed<{ works: RailKey[] }>>('catalog_page_at', { filter: {}, order, position, limit: 1 }).then(
          (page) => page.value.works[0] ?? null,
        );
      return Promise.all([at(0), at(libraryWorks - 1)]);
    },
    [hasLibrary, libraryWorks, order, loads],
    { onAnswer: setRailEnds },
  );

  // Asked once ready with a library, and again 3 seconds after each answer above 0.
  useEffect(() => {
    if (!hasLibrary) return;
    let timer: number | undefined;
    let stopped = false;
    const ask = () => {
      call<number>('catalog_pending_search')
        .then((n) => {
          if (stopped) return;
          const waiting = typeof n === 'number' ? n : 0;
          setPendingSearch(waiting);
          if (waiting > 0) timer = window.setTimeout(ask, 3000);
        })
        .catch(() => {
          if (!stopped) setPendingSearch(0);
        });
    };
    ask();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [hasLibrary, loads]);

  if (phase === 'loading') {
    return <p class="loading">Loading the library…</p>;
  }
  if (phase === 'error') {
    return <ErrorState title="The library could not be opened" detail={errorSentence} onRetry={() => void load()} />;
  }
  if (status === null) {
    const libraries = list?.libraries ?? [];
    return (
      <div class="library-empty">
        <EmptyState
          title="Open a library to begin"
          message="A library is one database beside one folder of pictures, on this computer. Until one is open, every other screen stays dark — there is nothing behind them yet."
          action={libraries.length === 0 ? 'New library…' : 'Open a library'}
          onAction={async () => {
            setEmptyError(null);
            const first = libraries[0];
            // With no library known, the action makes one.
            if (first === undefined) {
              setCreating(true);
              return;
            }
            // The frame draws the screen afresh for the library opened.
            const failure = await openLibrary.choose(first.id);
            if (failure !== null) setEmptyError(shownSentence('The library could not be opened.', failure));
          }}
        />
        <div class="empty-actions">
          <button type="button" class="button secondary" onClick={() => setCreating(true)}>
            Create a new library…
          </button>
          <button
            type="button"
            class="button secondary"
            onClick={async () => {
              setEmptyError(null);
              try {
                if (await addExistingFolder()) {
                  props.librariesChanged();
                  await load();
                }
              } catch (failure) {
                setEmptyError(shownSentence('The folder could not be added.', failure));
              }
            }}
          >
            Add an existing folder…
          </button>
        </div>
        <AlertLine text={emptyError} />
        {creating && (
          <NewLibraryDialog
            onCancel={() => setCreating(false)}
            onCreated={() => {
              setCreating(false);
              props.librariesChanged();
              void load();
            }}
          />
        )}
      </div>
    );
  }

  const works = status.works;
  const word = status.info.name.trim() === '' ? 'apply' : status.info.name.trim();
  const query = typeof filter.query === 'string' ? filter.query : '';
  const needsAttention = wholeFacets === null ? '–' : grouped(facetCount(wholeFacets.rights, ['unknown', 'restricted']));
  // Tiles of a filter or order no longer current stay until the new ones come, shown with their own
  // count and opening nothing; the count of the current filter stands only beside its own tiles.
  const stale = tilesTag !== tag;
  const currentCount = count !== null && count.tag === tag ? count : null;
  const tilesCount = count !== null && count.tag === tilesTag ? count : null;
  const filterCount = currentCount?.n ?? 0;

  let countLine: string | null = null;
  if (currentCount !== null) {
    countLine = currentCount.exact
      ? grouped(currentCount.n) +
        ' ' +
        noun(currentCount.n, 'work') +
        ' · found in ' +
        duration(currentCount.ms) +
        ', every one certain'
      : 'about ' + grouped(currentCount.n) + ' · counted in ' + duration(currentCount.ms);
  } else if (query === '') {
    countLine = grouped(works) + ' ' + noun(works, 'work') + ' · shown in ' + duration(status.opened_ms ?? 0);
  }

  return (
    <div class="library-screen">
      <header class="library-head">
        <div>
          <h2 class="title-1">All works</h2>
          <p class="muted name-cut" title={status.info.name}>
            {status.info.name}
          </p>
        </div>
        <dl class="figures">
          <div>
            <dt>Works</dt>
            <dd>{grouped(works)}</dd>
          </div>
          <div>
            <dt>Sources</dt>
            <dd>{wholeFacets === null ? '–' : grouped(wholeFacets.sources.length)}</dd>
          </div>
          <div>
            <dt>With provenance</dt>
            <dd>{withProvenance(works, lacking)}</dd>
          </div>
          <div>
            <dt>Needs attention</dt>
            <dd>{needsAttention}</dd>
          </div>
        </dl>
      </header>

      <PictureFolderNotice checkKey={status.info.name} />
      {pendingSearch > 0 && (
        <div class="status-line" role="status">
          {'Search is catching up · ' +
            grouped(pendingSearch) +
            (pendingSearch === 1
              ? ' new or changed work is not found yet by its newest words.'
              : ' new or changed works are not found yet by their newest words.') +
            ' This finishes on its own.'}
        </div>
      )}
      {status.info.label === 'test' && filterIsEmpty(filter) && (
        <div class="status-line">Test library · its release files are marked as test.</div>
      )}

      <div class="search-row">
        <input
          type="text"
          class="search-box"
          placeholder="Search every word of every field…"
          aria-label="Search every word of every field"
          value={query}
          onInput={(event) => setFilter(withQuery(filter, (event.currentTarget as HTMLInputElement).value))}
        />
        {countLine !== null && <span class="count-line footnote">{countLine}</span>}
        <button type="button" class="button secondary" onClick={() => selection.openAdding()}>
          Add work
        </button>
        <button type="button" class="button" onClick={() => void selection.selectAll()}>
          {'Select these ' + countText(currentCount)}
        </button>
      </div>

      <div class="chips" role="group" aria-label="Filters">
        {facets.sources.map(([key, n]) =>
          key === null ? null : (
            <button
              key={'source-' + key}
              type="button"
              class="chip"
              aria-pressed={Array.isArray(filter.sources) && (filter.sources as string[]).includes(key)}
              onClick={() => setFilter(toggledSource(filter, key))}
            >
              {sourceDisplayName(key, mappings) + ' ' + shortCount(n)}
            </button>
          ),
        )}
        {rightsGroups.map((group) => (
          <button
            key={group.label}
            type="button"
            class="chip"
            aria-pressed={rightsGroupOn(filter, group.values)}
            onClick={() => setFilter(toggledRights(filter, group.values))}
          >
            {group.label + ' ' + shortCount(facetCount(facets.rights, group.values))}
          </button>
        ))}
        <button
          type="button"
          class="chip"
          aria-pressed={filter.only_hidden === true}
          onClick={() => setFilter(toggledHidden(filter))}
        >
          Hidden works
        </button>
        {removableChips(filter).map((chip) => (
          <span key={chip.text} class="chip removable">
            {chip.text}
            <button
              type="button"
              class="chip-remove"
              aria-label={'Remove ' + chip.text}
              onClick={() => setFilter(chip.remove(filter))}
            >
              ✕
            </button>
          </span>
        ))}
        <span class="chip dashed">＋ filter</span>
        <button type="button" class="link" onClick={() => setFilter({})}>
          Clear all filters
        </button>
        <label class="sort footnote">
          {'Sorted by '}
          <select
            value={order}
            onChange={(event) => setOrder((event.currentTarget as HTMLSelectElement).value as Order)}
          >
            {orders.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </div>

      <SelectionBar
        selection={selection}
        filterCount={filterCount}
        template={template}
        onMissingTemplate={() =>
          fail('No change is waiting for review for this library. Try again after reopening the library.')
        }
        screen={props}
      />
      <BulkReview selection={selection} word={word} librariesChanged={props.librariesChanged} />
      <AddWorkPanel
        selection={selection}
        word={word}
        keep={props.keep}
        librariesChanged={props.librariesChanged}
        onApplied={(title) => {
          setFilter({ query: title });
          startPosition.current = 0;
          setLoads((n) => n + 1);
        }}
      />

      <PositionRail
        order={order}
        works={works}
        ends={railEnds}
        position={position}
        onJump={(target) => void jump(clampedPosition(target, filterCount))}
        typedPosition={typedPosition}
        setTypedPosition={setTypedPosition}
      />

      <p class="showing footnote">{showingLine(offset, tiles.length, tilesCount, pageMs)}</p>
      {showingFor !== null && query !== '' && (
        <p class="muted" role="status">
          {'Showing results for ' + showingFor}
        </p>
      )}
      {currentCount !== null && filterCount === 0 && !filterIsEmpty(filter) && (
        <p class="muted" role="status">
          {query === ''
            ? 'No work matches these filters. Take a filter off, or clear them all.'
            : 'No work matches “' + query + '”. Check the spelling, try fewer words, or clear the search.'}
        </p>
      )}

      <div
        class={stale ? 'tile-grid stale' : 'tile-grid'}
        aria-busy={stale}
        onScroll={(event) => {
          const grid = event.currentTarget as HTMLDivElement;
          if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 120) morePage();
        }}
      >
        {tiles.map((work) => (
          <Tile
            key={work.id}
            work={work}
            ticked={selection.isTicked(work.id)}
            tickDisabled={stale}
            openDisabled={stale}
            onOpen={() => {
              // A tile of a search no longer current opens nothing.
              if (tilesTag === currentTag.current) props.openWork(work.id, 'library');
            }}
            onTick={() => selection.tick(work.id)}
          />
        ))}
      </div>
    </div>
  );
}
