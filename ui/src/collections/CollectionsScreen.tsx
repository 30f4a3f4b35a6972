import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';
import { useLoad } from '../shared/load';
import { pageSentence } from '../client/sentences';
import { useKept } from '../root/kept';
import type { ScreenProps } from '../root/screens';
import { Dialog } from '../shared/Dialog';
import { AlertLine } from '../shared/fields';
import { countWithNoun, noun } from '../shared/format';
import { EmptyState, ErrorState } from '../shared/StateBoxes';
import { Thumbnail } from '../shared/Thumbnail';
import { lookingLine, useAfterPictureLook, usePictureLook } from '../shared/pictureLook';
import {
  allPlaces,
  collectionSlug,
  drawerCount,
  keyTarget,
  liveName,
  moved,
  newGroupId,
  readinessOf,
  readyFigure,
  stagedCollection,
  tileRatio,
  toggledCover,
  type GroupCard,
  type GroupDetail,
  type GroupsPage,
  type GroupWorkCard,
  type ItemsPage,
  type Readiness,
} from './model';
import { WorkPicture } from './WorkPicture';

const rowHeight = 54;
const rowsAround = 10;
const firstRowsDrawn = 40;
const reorderKeys = ['ArrowLeft', 'ArrowUp', 'ArrowRight', 'ArrowDown', 'Home', 'End'];

interface Found {
  id: string;
  title: string | null;
  has_picture?: boolean;
  thumb?: string | null;
}

// Reads the next page when an invisible marker at the end of a list comes within 120 pixels of view:
// of the list's own scrolling box when it has one, else of the window. The observer speaks only when
// the marker enters or leaves view, so a marker still in view once a page has been read (a window
// taller than the pages read so far) asks again whenever `progress` changes.
function useEndMarker(onNear: () => void, progress: string): (element: HTMLElement | null) => void {
  const near = useRef(onNear);
  near.current = onNear;
  const inView = useRef(false);
  const observer = useRef<IntersectionObserver | null>(null);
  useEffect(() => {
    if (inView.current) near.current();
  }, [progress]);
  return useCallback((element: HTMLElement | null) => {
    observer.current?.disconnect();
    observer.current = null;
    inView.current = false;
    if (element === null) return;
    observer.current = new IntersectionObserver(
      (entries) => {
        const entry = entries[entries.length - 1];
        inView.current = entry !== undefined && entry.isIntersecting;
        if (inView.current) near.current();
      },
      { root: element.closest('.collections-rows'), rootMargin: '120px' },
    );
    observer.current.observe(element);
  }, []);
}

function useSettled(text: string): string {
  const [settled, setSettled] = useState(text);
  useEffect(() => {
    const timer = window.setTimeout(() => setSettled(text), 300);
    return () => window.clearTimeout(timer);
  }, [text]);
  return settled;
}

// The collections of the library and the one opened: its figures, its works in order, and the
// staged changes made to it.
export function CollectionsScreen(props: ScreenProps) {
  const [search, setSearch] = useKept(props.keep, 'collections.search', '');
  const [selected, setSelected] = useKept<string | null>(props.keep, 'collections.selected', null);
  const [editing, setEditing] = useKept(props.keep, 'collections.editing', false);
  const [making, setMaking] = useKept(props.keep, 'collections.making', false);
  const [editTitle, setEditTitle] = useKept(props.keep, 'collections.editTitle', '');
  const [editText, setEditText] = useKept(props.keep, 'collections.editText', '');
  const [newTitle, setNewTitle] = useKept(props.keep, 'collections.newTitle', '');
  const [drawer, setDrawer] = useKept(props.keep, 'collections.drawer', false);
  const [drawerSearch, setDrawerSearch] = useKept(props.keep, 'collections.drawerSearch', '');
  const settled = useSettled(search);
  const drawerSettled = useSettled(drawerSearch);

  const [cards, setCards] = useState<GroupCard[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [count, setCount] = useState<number | null>(null);
  const [readingFirst, setReadingFirst] = useState(true);
  const [readingMore, setReadingMore] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [band, setBand] = useState<[number, number] | null>(null);
  const listRequest = useRef(0);
  const listBox = useRef<HTMLDivElement>(null);

  const [detail, setDetail] = useState<GroupDetail | null>(null);
  const [detailReading, setDetailReading] = useState(false);
  const [detailError, setDetailError] = useState<string | null>(null);
  const [stagedOnly, setStagedOnly] = useState<{ title: string; works: number } | null>(null);
  const [works, setWorks] = useState<GroupWorkCard[]>([]);
  const [worksNext, setWorksNext] = useState<string | null>(null);
  const [total, setTotal] = useState<number | null>(null);
  const [worksReading, setWorksReading] = useState(false);
  const [itemsError, setItemsError] = useState<string | null>(null);
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const keptEdit = useRef(editing);

  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [covering, setCovering] = useState(false);
  const [covers, setCovers] = useState<string[]>([]);
  const [fromSelection, setFromSelection] = useState(false);

  const [found, setFound] = useState<Found[]>([]);
  const [foundTotal, setFoundTotal] = useState<number | null>(null);
  const [picked, setPicked] = useState<string[]>([]);
  const [drawerError, setDrawerError] = useState<string | null>(null);

  const [dragged, setDragged] = useState<string | null>(null);
  const [over, setOver] = useState<string | null>(null);
  const [announced, setAnnounced] = useState('');
  const [focusHandle, setFocusHandle] = useState<string | null>(null);
  const wall = useRef<HTMLDivElement>(null);

  // The list.
  const readList = useCallback(
    async (after: string | null) => {
      const mine = after === null ? ++listRequest.current : listRequest.current;
      const query = settled.trim() === '' ? undefined : settled.trim();
      if (after === null) setReadingFirst(true);
      else setReadingMore(true);
      try {
        if (after === null) {
          const [counted, page] = await Promise.all([
            call<{ value: { n: number } }>('groups_count').catch(() => null),
            call<GroupsPage>('groups_page', { query, limit: 8 }),
          ]);
          if (mine !== listRequest.current) return;
          setCount(counted?.value.n ?? null);
          setCards(page.value.groups);
          setNext(page.value.next);
        } else {
          const page = await call<GroupsPage>('groups_page', { query, limit: 50, after });
          if (mine !== listRequest.current) return;
          setCards((current) => [...current, ...page.value.groups]);
          setNext(page.value.next);
        }
        setListError(null);
      } catch (failure) {
        if (mine !== listRequest.current) return;
        setListError(pageSentence('The collections list could not be read', failure));
        if (after === null) {
          setCards([]);
          setNext(null);
        }
      } finally {
        if (mine === listRequest.current) {
          setReadingFirst(false);
          setReadingMore(false);
        }
      }
    },
    [settled],
  );

  useEffect(() => {
    void readList(null);
  }, [readList]);

  useEffect(() => {
    if (selected === null && cards.length > 0) setSelected(cards[0]!.group_id);
  }, [cards, selected, setSelected]);

  const listEnd = useEndMarker(
    () => {
      if (next !== null && !readingMore && !readingFirst) void readList(next);
    },
    String(next) + (readingMore || readingFirst ? ' reading' : ''),
  );

  const measure = useCallback(() => {
    const box = listBox.current;
    if (box === null) return;
    const first = Math.max(0, Math.floor(box.scrollTop / rowHeight) - rowsAround);
    const last = Math.ceil((box.scrollTop + box.clientHeight) / rowHeight) + rowsAround;
    setBand([first, last]);
  }, []);
  useEffect(() => {
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [measure, cards.length]);

  // The opened collection.
  const readWorks = useCallback(async (groupId: string, after: string | null) => {
    setWorksReading(true);
    try {
      const page = await call<ItemsPage>('group_items_page', after === null ? { groupId, limit: 8 } : { groupId, after, limit: 40 });
      setWorks((current) => (after === null ? page.value.works : [...current, ...page.value.works]));
      setWorksNext(page.value.next);
      setTotal(page.value.total);
      setItemsError(null);
    } catch (failure) {
      setItemsError(pageSentence('The works in this collection could not be read. Try opening the collection again.', failure));
    } finally {
      setWorksReading(false);
    }
  }, []);

  const openCollection = useCallback(
    async (groupId: string) => {
      setDetail(null);
      setDetailError(null);
      setStagedOnly(null);
      setDetailReading(true);
      setWorks([]);
      setWorksNext(null);
      setTotal(null);
      setItemsError(null);
      setActionError(null);
      void readWorks(groupId, null);
      try {
        const read = await call<GroupDetail>('group_detail', { groupId });
        setDetail(read);
        if (keptEdit.current) keptEdit.current = false;
        else {
          setEditTitle(read.title);
          setEditText(read.blurb ?? '');
        }
      } catch (failure) {
        // A collection made here and not applied yet has no record to read: say what is staged.
        const staged = stagedCollection(await call('workspace_status').catch(() => null), groupId);
        if (staged !== null) setStagedOnly(staged);
        else {
          setDetailError(
            pageSentence('This collection could not be opened. Choose another collection or try again.', failure),
          );
        }
      } finally {
        setDetailReading(false);
      }
    },
    [readWorks, setEditText, setEditTitle],
  );

  useEffect(() => {
    if (selected !== null) void openCollection(selected);
  }, [selected, openCollection]);

  // A change promoted or undone (from the Review & add bar, say): the list and the opened
  // collection's works are read again; the title and text being edited stay as typed.
  // A collection that was only staged, or could not be read, is opened again: the apply may have
  // made it.
  const seenRound = useRef(props.changeRound);
  useEffect(() => {
    if (seenRound.current === props.changeRound) return;
    seenRound.current = props.changeRound;
    void readList(null);
    if (selected === null) return;
    if (detail === null || detail.group_id !== selected) void openCollection(selected);
    else void readWorks(selected, null);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only when a change ended
  }, [props.changeRound]);

  // A press on a collection; on the opened one whose details are not shown, it is opened again.
  const choose = (groupId: string) => {
    if (groupId === selected && detail === null && !detailReading) void openCollection(groupId);
    else setSelected(groupId);
  };

  // A look at the picture files that changed which works count as pictured: the readiness is read
  // again (the figure shown stays until then) and the wall asks for its pictures again.
  const look = usePictureLook();
  const [pictureRound, setPictureRound] = useState(0);
  const quietReadiness = useRef(false);
  useAfterPictureLook(look, () => {
    quietReadiness.current = true;
    setPictureRound((round) => round + 1);
  });

  useLoad(
    () => {
      if (quietReadiness.current) quietReadiness.current = false;
      else setReadiness(null);
      if (selected === null || total === null) return null;
      return Promise.all([
        call<{ may: number; may_not_total: number }>('send_preview', { groupId: selected, places: allPlaces, limit: 5 }),
        call<{ value: { n: number } }>('catalog_count', {
          filter: { in_collection: selected, has_picture: false },
          exact: true,
        }),
      ]);
    },
    [selected, total, pictureRound],
    { onAnswer: ([preview, counted]) => setReadiness(readinessOf(preview, counted.value.n)) },
  );

  const wallEnd = useEndMarker(
    () => {
      if (selected !== null && worksNext !== null && !worksReading) void readWorks(selected, worksNext);
    },
    String(selected) + ' ' + String(worksNext) + (worksReading ? ' reading' : ''),
  );

  useEffect(() => {
    if (focusHandle === null) return;
    wall.current?.querySelector<HTMLElement>('[data-handle="' + focusHandle + '"]')?.focus();
    setFocusHandle(null);
  }, [focusHandle, works]);

  // Staging.
  const staging = async (work: () => Promise<void>, failed: string): Promise<boolean> => {
    setBusy(true);
    setActionError(null);
    try {
      await work();
      return true;
    } catch (failure) {
      setActionError(pageSentence(failed, failure));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const upsert = (group: Record<string, unknown>) => call('stage_group_upsert', { group });

  const move = async (from: number, to: number, byKeys: boolean) => {
    const work = works[from];
    const target = works[to];
    if (selected === null || work === undefined || target === undefined || from === to) return;
    const done = await staging(
      () => call('stage_group_move', { groupId: selected, workIds: [work.id], toPosition: target.position }).then(() => {}),
      'The new order could not be prepared.',
    );
    if (!done) return;
    setWorks((current) => moved(current, from, to));
    if (byKeys) {
      setAnnounced('Moved to ' + (to + 1) + ' of ' + (total ?? works.length));
      setFocusHandle(work.id);
    }
  };

  // The opened collection staged again with some of its fields changed and the others as read.
  const stageDetail = async (changes: Partial<GroupDetail>, failed: string): Promise<boolean> => {
    if (detail === null) return false;
    const { group_id, kind, slug, title, blurb, seed_mood, cover_work_ids } = detail;
    const group = { group_id, kind, slug, title, blurb, seed_mood, cover_work_ids, ...changes };
    return staging(() => upsert(group).then(() => {}), failed);
  };

  const saveEdit = async () => {
    const text = editText.trim();
    if (!(await stageDetail({ title: editTitle.trim(), blurb: text === '' ? null : text }, 'The title and text could not be prepared.')))
      return;
    setEditing(false);
    void readList(null);
  };

  const saveCovers = async () => {
    if (await stageDetail({ cover_work_ids: covers }, 'The covers could not be prepared.')) setCovering(false);
  };

  const addFromSelection = async (mode: 'replace' | 'append') => {
    if (selected === null || props.librarySelection === null) return;
    const groupId = selected;
    const selectionId = props.librarySelection;
    const done = await staging(
      () => call('stage_group_from_selection', { groupId, selectionId, mode }).then(() => {}),
      'The works from your selection could not be prepared.',
    );
    if (!done) return;
    setFromSelection(false);
    void readWorks(groupId, null);
  };

  const saveNew = async () => {
    const title = newTitle.trim();
    if (title === '') return;
    const groupId = newGroupId();
    const done = await staging(
      () =>
        upsert({ group_id: groupId, kind: 'collection', slug: collectionSlug(title, groupId), title, blurb: null }).then(
          () => {},
        ),
      'The new collection could not be prepared.',
    );
    if (!done) return;
    setMaking(false);
    setNewTitle('');
    setSelected(groupId);
    void readList(null);
  };

  const addPicked = async () => {
    if (selected === null) return;
    const groupId = selected;
    // The core appends to the list as the next promotion would leave it, staged additions included.
    const done = await staging(async () => {
      await call('stage_group_items', { groupId, workIdsInOrder: picked, mode: 'append' });
    }, 'The added works could not be prepared.');
    if (!done) return;
    setPicked([]);
    void readWorks(groupId, null);
  };

  // The drawer's search.
  useLoad(
    () => {
      if (!drawer) return null;
      const query = drawerSettled.trim();
      const filter: Record<string, unknown> = { has_picture: true };
      if (query !== '') filter.query = query;
      setDrawerError(null);
      return Promise.all([
        call<{ value: { works: Found[] } }>('catalog_page', { filter, order: 'arrival', after: null, limit: 12 }),
        call<{ value: { n: number } }>('catalog_count', { filter, exact: false }).catch(() => null),
      ]);
    },
    [drawer, drawerSettled],
    {
      onAnswer: ([page, counted]) => {
        setFound(page.value.works.slice(0, 12));
        setFoundTotal(counted?.value.n ?? null);
      },
      onFailure: (failure) => setDrawerError(pageSentence('The library could not be read. Try again.', failure)),
    },
  );

  const shownCount = count ?? cards.length;
  const collectionsWord = noun(shownCount, 'collection');
  const first = band?.[0] ?? 0;
  const last = band?.[1] ?? firstRowsDrawn;
  const drawn = cards.slice(first, last);
  const card = cards.find((item) => item.group_id === selected) ?? null;
  const selectionWorks = props.librarySelection !== null;
  const plusLabel = drawer && picked.length > 0 ? 'Add the selected works' : 'Add from library';

  const listPane = (
    <section class="collections-list" aria-label="Collections list">
      <div class="collections-list-head">
        <input
          type="search"
          class="search-box"
          aria-label="Search collections"
          placeholder={'Search ' + shownCount + ' ' + collectionsWord + '…'}
          value={search}
          onInput={(event) => setSearch((event.currentTarget as HTMLInputElement).value)}
        />
        <button type="button" class="button secondary" onClick={() => setMaking(true)}>
          New collection…
        </button>
        <p class="muted footnote">
          {readingFirst && cards.length === 0
            ? 'Loading collections…'
            : 'Showing ' + cards.length + ' of ' + shownCount + ' ' + collectionsWord + ' · the whole list arrives in one read'}
        </p>
      </div>
      {listError !== null ? (
        <ErrorState
          title="The collections list could not be read"
          detail="Check that the library is open, then try again."
          onRetry={() => void readList(null)}
        />
      ) : !readingFirst && cards.length === 0 && settled.trim() === '' ? (
        <EmptyState
          title="No collections yet"
          message="A collection is a set of works you curate. Start one, then add works from the library."
          action="New collection…"
          onAction={() => setMaking(true)}
        />
      ) : !readingFirst && cards.length === 0 ? (
        <p class="muted">No collections match. Clear the search or start a new collection.</p>
      ) : (
        <div class="collections-rows" ref={listBox} onScroll={measure}>
          <div role="listbox" aria-label="Collections" style={{ height: cards.length * rowHeight + 'px', position: 'relative' }}>
            {drawn.map((item, index) => (
              <div
                key={item.group_id}
                role="option"
                aria-selected={item.group_id === selected}
                aria-current={item.group_id === selected ? 'true' : undefined}
                tabIndex={0}
                class={item.group_id === selected ? 'collection-row current' : 'collection-row'}
                style={{ top: (first + index) * rowHeight + 'px', height: rowHeight + 'px' }}
                onClick={() => choose(item.group_id)}
                onKeyDown={(event) => {
                  if (event.key === 'Enter' || event.key === ' ') {
                    event.preventDefault();
                    choose(item.group_id);
                  }
                }}
              >
                <span class="collection-covers">
                  {item.covers.slice(0, 2).map((cover) => (
                    <Thumbnail key={cover} workId={cover} placeholder="" />
                  ))}
                </span>
                <span class="collection-row-text">
                  <span class="collection-row-title">{item.title}</span>
                  <span class="caption muted">{countWithNoun(item.items, 'work') + ' · ' + item.kind}</span>
                </span>
                <span class="badges">
                  {item.live_on.length === 0 ? (
                    <span class="badge grey">no release file</span>
                  ) : (
                    item.live_on.map((entry) => (
                      <span class="badge" key={entry}>
                        {'File for ' + liveName(entry)}
                      </span>
                    ))
                  )}
                </span>
              </div>
            ))}
          </div>
          {readingMore && <p class="muted">Loading more collections…</p>}
          <div ref={listEnd} class="end-marker" />
        </div>
      )}
    </section>
  );

  const allLoaded = total !== null && works.length >= total && worksNext === null;
  const worksShown = card?.items ?? total ?? 0;

  let pane;
  if (selected === null) {
    pane = <p class="muted">Choose a collection from the list.</p>;
  } else if (stagedOnly !== null) {
    pane = (
      <div class="notice waiting" role="status">
        <h2 class="title-1">{stagedOnly.title}</h2>
        <p>
          {stagedOnly.works === 0
            ? 'Waiting for your review: this new collection reaches the library when you apply it from Review & add.'
            : 'Waiting for your review: this new collection and the ' +
              countWithNoun(stagedOnly.works, 'work') +
              ' staged for it reach the library when you apply them from Review & add.'}
        </p>
        <button
          type="button"
          class="button secondary"
          onClick={() => window.dispatchEvent(new Event('trezzolane:open-review'))}
        >
          Review and add…
        </button>
      </div>
    );
  } else if (detailError !== null) {
    pane = (
      <div class="alert" role="alert">
        This collection could not be opened. Choose another collection or try again.
      </div>
    );
  } else if (detail === null) {
    // Also on the screen's first drawing, before the collection kept from the last visit is asked for.
    pane = <p class="muted">Opening the collection…</p>;
  } else {
    pane = (
      <>
        <p class="caption muted">Curate</p>
        <h2 class="title-1">{detail.title}</h2>
        <p class="muted">{countWithNoun(worksShown, 'work') + ' · ' + detail.kind}</p>
        {detail.blurb !== null && detail.blurb !== '' && <p class="body">{detail.blurb}</p>}
        <dl class="figures">
          <div>
            <dt>Type</dt>
            <dd>{detail.kind}</dd>
          </div>
          <div>
            <dt>Sections</dt>
            <dd>1</dd>
          </div>
          <div>
            <dt>Ready for a release file</dt>
            <dd>{readyFigure(readiness, works, total ?? 0, allLoaded)}</dd>
          </div>
        </dl>
        {look?.looking === true && (
          <p class="status-line" role="status">
            {lookingLine}
          </p>
        )}
        <div class="work-actions">
          <button type="button" class="button secondary" disabled={busy} onClick={() => setEditing(true)}>
            Edit
          </button>
          <button
            type="button"
            class="button secondary"
            disabled={busy}
            onClick={() => {
              setCovers(detail.cover_work_ids.slice(0, 3));
              setCovering(true);
            }}
          >
            Set covers…
          </button>
          <button
            type="button"
            class="button secondary"
            disabled={!selectionWorks || busy}
            onClick={() => setFromSelection(true)}
          >
            Add from the current selection…
          </button>
          <button
            type="button"
            class="round-button button"
            aria-label={plusLabel}
            title={plusLabel}
            disabled={busy}
            onClick={() => {
              if (drawer && picked.length > 0) void addPicked();
              else setDrawer(!drawer);
            }}
          >
            +
          </button>
          <button
            type="button"
            class="round-button button secondary"
            aria-label="Write a release file for this collection"
            title="Write a release file for this collection"
            onClick={() => props.openRelease(detail.group_id)}
          >
            ↗
          </button>
        </div>
        <AlertLine text={actionError} />
        <AlertLine text={itemsError} />
        {drawer && (
          <section class="card collections-drawer" aria-label="Add from library">
            <h3 class="headline">
              {'Add from library'}
              <span class="muted">
                {drawerCount(found.length, foundTotal) === 0 ? ' · none' : ' · ' + drawerCount(found.length, foundTotal)}
              </span>
            </h3>
            <input
              type="search"
              class="search-box"
              aria-label="Search the library"
              placeholder="Search the whole library…"
              value={drawerSearch}
              onInput={(event) => setDrawerSearch((event.currentTarget as HTMLInputElement).value)}
            />
            <AlertLine text={drawerError} />
            <div class="drawer-grid">
              {found.map((work) => {
                const on = picked.includes(work.id);
                const title = work.title === null || work.title === '' ? 'Untitled work' : work.title;
                return (
                  <button
                    type="button"
                    key={work.id}
                    class={on ? 'drawer-tile picked' : 'drawer-tile'}
                    aria-pressed={on}
                    aria-label={title}
                    onClick={() => setPicked(on ? picked.filter((id) => id !== work.id) : [...picked, work.id])}
                  >
                    <WorkPicture workId={work.id} thumb={work.thumb ?? null} placeholder="no picture" />
                    <span class="caption">{title}</span>
                  </button>
                );
              })}
            </div>
            <p class="muted footnote">
              {picked.length > 0 ? picked.length + ' selected · press +' : 'Select works, then press +'}
            </p>
          </section>
        )}
        <h3 class="headline">
          Section 1 · the whole collection{' '}
          <span class="muted footnote">
            {worksReading && works.length === 0
              ? 'Loading…'
              : works.length > 0
                ? '1 – ' + works.length + ' of ' + (total ?? works.length)
                : ''}
          </span>
        </h3>
        <div class="collection-wall" ref={wall}>
          {works.map((work, index) => {
            const r = tileRatio(work.image_width_px, work.image_height_px);
            const title = work.title ?? '';
            return (
              <div
                key={work.id}
                class={over === work.id && dragged !== work.id ? 'wall-tile over' : 'wall-tile'}
                style={{ flexGrow: r, flexBasis: Math.round(r * 150) + 'px' }}
                draggable={!busy}
                onDragStart={(event) => {
                  setDragged(work.id);
                  event.dataTransfer?.setData('text/plain', work.id);
                }}
                onDragOver={(event) => {
                  event.preventDefault();
                  setOver(work.id);
                }}
                onDragEnd={() => {
                  setDragged(null);
                  setOver(null);
                }}
                onDrop={(event) => {
                  event.preventDefault();
                  const from = works.findIndex((item) => item.id === dragged);
                  setDragged(null);
                  setOver(null);
                  if (from >= 0 && from !== index) void move(from, index, false);
                }}
              >
                <WorkPicture
                  workId={work.id}
                  thumb={work.thumb}
                  placeholder="needs an image"
                  round={pictureRound}
                  hasPicture={work.has_picture}
                />
                <span class="caption muted">{work.position + '.'}</span>
                <button type="button" class="link tile-title" onClick={() => props.openWork(work.id, 'collections')}>
                  {title}
                </button>
                <span class="caption muted">
                  {'Object ' + (work.source_id ?? '') + ' · ' + (work.date_text ?? 'No date')}
                </span>
                <button
                  type="button"
                  class="drag-handle"
                  data-handle={work.id}
                  aria-label={'Reorder ' + (title === '' ? 'work' : title)}
                  onKeyDown={(event) => {
                    if (busy || !reorderKeys.includes(event.key)) return;
                    event.preventDefault();
                    const target = keyTarget(event.key, index, works.length);
                    if (target !== null) void move(index, target, true);
                  }}
                >
                  ⋮⋮
                </button>
              </div>
            );
          })}
          <div ref={wallEnd} class="end-marker" />
        </div>
        <p class="muted footnote">Drag to reorder · each section can tell its story</p>
        <div class="visually-hidden" aria-live="polite">
          {announced}
        </div>
      </>
    );
  }

  return (
    <div class="collections-screen">
      {listPane}
      <section class="collection-pane" aria-label="Collection">
        {pane}
      </section>
      {editing && (
        <Dialog title="Edit title and text" onClose={() => setEditing(false)} keepOnBackdrop>
          <label class="field">
            <span>Title</span>
            <input type="text" value={editTitle} onInput={(event) => setEditTitle((event.currentTarget as HTMLInputElement).value)} />
          </label>
          <label class="field">
            <span>Text</span>
            <textarea rows={4} value={editText} onInput={(event) => setEditText((event.currentTarget as HTMLTextAreaElement).value)} />
          </label>
          <AlertLine text={actionError} />
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={() => setEditing(false)}>
              Cancel
            </button>
            <button type="button" class="button" disabled={busy} onClick={() => void saveEdit()}>
              Save changes for review
            </button>
          </div>
        </Dialog>
      )}
      {covering && (
        <Dialog title="Set covers" onClose={() => setCovering(false)} keepOnBackdrop>
          <p class="muted">Choose up to three works shown on the list.</p>
          <div class="cover-choices">
            {works.slice(0, 8).map((work) => {
              const on = covers.includes(work.id);
              const title = work.title === null || work.title === '' ? 'Untitled work' : work.title;
              return (
                <button
                  type="button"
                  key={work.id}
                  class="chip"
                  aria-pressed={on}
                  onClick={() => setCovers(toggledCover(covers, work.id))}
                >
                  {(on ? '✓ ' : '') + title}
                </button>
              );
            })}
          </div>
          <AlertLine text={actionError} />
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={() => setCovering(false)}>
              Cancel
            </button>
            <button type="button" class="button" disabled={busy || covers.length === 0} onClick={() => void saveCovers()}>
              Save covers for review
            </button>
          </div>
        </Dialog>
      )}
      {fromSelection && (
        <Dialog title="Add from the current selection" onClose={() => setFromSelection(false)} keepOnBackdrop>
          <AlertLine text={actionError} />
          <div class="dialog-buttons">
            <button type="button" class="button secondary" disabled={busy} onClick={() => void addFromSelection('replace')}>
              Replace all works in this collection
            </button>
            <button type="button" class="button" disabled={busy} onClick={() => void addFromSelection('append')}>
              Add to the end
            </button>
            <button type="button" class="button secondary" onClick={() => setFromSelection(false)}>
              Cancel
            </button>
          </div>
        </Dialog>
      )}
      {making && (
        <Dialog title="New collection" onClose={() => setMaking(false)} keepOnBackdrop>
          <label class="field">
            <span>Title</span>
            <input type="text" value={newTitle} onInput={(event) => setNewTitle((event.currentTarget as HTMLInputElement).value)} />
            {newTitle.trim() === '' && <span class="muted footnote">Give the collection a title.</span>}
          </label>
          <AlertLine text={actionError} />
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={() => setMaking(false)}>
              Cancel
            </button>
            <button type="button" class="button" disabled={busy || newTitle.trim() === ''} onClick={() => void saveNew()}>
              Save new collection for review
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
