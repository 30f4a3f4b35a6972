import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call, onWritesUnderWay, writesUnderWay } from '../client/client';
import { isPlanMismatch, pageSentence, shownSentence } from '../client/sentences';
import { useKept } from '../root/kept';
import type { ScreenProps } from '../root/screens';
import { Dialog } from '../shared/Dialog';
import { AlertLine } from '../shared/fields';
import { countWithNoun, noun } from '../shared/format';
import { TypedConfirmation } from '../shared/confirm';
import { useStagedReview } from '../shared/promotion';
import { EmptyState, ErrorState } from '../shared/StateBoxes';
import { UnderWay } from '../shared/UnderWay';
import { lookingLine, useAfterPictureLook, usePictureLook } from '../shared/pictureLook';
import { WorkPicture } from '../collections/WorkPicture';
import {
  readinessOf,
  type GroupCard,
  type GroupsPage,
  type GroupWorkCard,
  type ItemsPage,
  type Readiness,
} from '../collections/model';
import {
  allPlaces,
  holdLine,
  inPlaceOrder,
  placeState,
  placeStatus,
  placeText,
  placeTile,
  releaseTime,
  splitHeldTitle,
  withdrawablePlaces,
  writeLabel,
  writerShown,
  type Place,
  type PlaceState,
} from './model';

interface Preview {
  may: number;
  may_not: { work_id: string; title: string; reason: string; artist?: string | null }[];
  may_not_total: number;
  hidden: number;
  next: string | null;
  rule: string;
}

interface LiveRow {
  group_id: string;
  title: string;
  place: string;
  since: string;
  sent_by: string;
  works_sent: number;
  works_held: number;
  file_state: string;
  // The collection it was written from is gone; the title is its last one.
  collection_gone?: boolean;
}

interface LiveAnswer {
  rows: LiveRow[];
  next: string | null;
  ms: number;
  // Whether any release file was ever written from this library, ended ones included.
  ever_written?: boolean;
}

// The program may leave out how long the read took; the page then measures the call.
type LiveReply = Omit<LiveAnswer, 'ms'> & { ms?: number };

type Load<T> = { state: 'loading' } | { state: 'error' } | { state: 'ready'; value: T };

const maxItemPages = 50;

function placeName(place: string): string {
  return (placeText as Record<string, string>)[place] ?? place;
}

// A small picture of what a place would show, drawn from the collection's covers.
function Mockup(props: { place: Place; covers: GroupWorkCard[]; title: string }) {
  const first = props.covers[0];
  if (first === undefined) return <div class="mockup muted caption">No works with images yet</div>;
  const picture = (work: GroupWorkCard) => (
    <WorkPicture key={work.id} workId={work.id} thumb={work.thumb} placeholder="no picture" />
  );
  const title = first.title === null || first.title === '' ? 'Untitled' : first.title;
  switch (props.place) {
    case 'apple_tv':
      return (
        <div class="mockup mockup-tv">
          {picture(first)}
          <span class="caption">
            {first.artist_display !== null && first.artist_display !== undefined && first.artist_display !== ''
              ? first.artist_display + ' · '
              : ''}
            {title}
          </span>
        </div>
      );
    case 'website':
      return (
        <div class="mockup mockup-web">
          <span class="mockup-bar" />
          <div class="mockup-row">{props.covers.slice(0, 3).map(picture)}</div>
          <span class="caption">{props.title}</span>
        </div>
      );
    case 'guides':
      return (
        <div class="mockup mockup-guide">
          {picture(first)}
          <span class="caption">{'Stop 1 · ' + title}</span>
          <span class="caption muted">{first.artist_display ?? ''}</span>
          <span class="caption mockup-stops">
            <b>1</b> 2 3 4
          </span>
        </div>
      );
    default:
      return (
        <div class="mockup mockup-phone">
          {picture(first)}
          <span class="caption">{title}</span>
        </div>
      );
  }
}

// Writes a collection into release files for the places chosen, after a typed review; lists the
// release files written here and withdraws one place's.
export function ReleaseFilesScreen(props: ScreenProps) {
  const [kept, setKept] = useKept<string | null>(props.keep, 'send.collection', props.releaseInitialCollection);
  const [places, setPlaces] = useKept<Place[]>(props.keep, 'send.places', [...allPlaces]);
  const [groups, setGroups] = useState<Load<{ list: GroupCard[]; ms: number }>>({ state: 'loading' });
  const [works, setWorks] = useState<Load<GroupWorkCard[]>>({ state: 'loading' });
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const [readinessFailed, setReadinessFailed] = useState(false);
  const [readinessRound, setReadinessRound] = useState(0);
  // Read again after a look at the picture files: the works and the readiness shown stay until
  // the new ones arrive.
  const [worksRound, setWorksRound] = useState(0);
  const quietWorks = useRef(false);
  const quietReadiness = useRef(false);
  const [preview, setPreview] = useState<Load<Preview> | null>(null);
  const [rows, setRows] = useState<Preview['may_not']>([]);
  const [named, setNamed] = useState(0);
  const [live, setLive] = useState<Load<LiveAnswer>>({ state: 'loading' });
  const [liveMore, setLiveMore] = useState(false);
  const staged = useStagedReview(props.librariesChanged);
  const review = staged.review;
  const [busy, setBusy] = useState(false);
  // The place chosen in the withdrawal dialog; the dialog is open while this is not undefined.
  const [withdrawChoice, setWithdrawChoice] = useState<Place | null | undefined>(undefined);
  // The title typed to confirm the withdrawal of a release whose collection is gone; null for the
  // chosen collection's own changes.
  const [goneTitle, setGoneTitle] = useState<string | null>(null);
  const [barError, setBarError] = useState<string | null>(null);
  const [reviewError, setReviewError] = useState<string | null>(null);
  const [guide, setGuide] = useState<
    { state: 'idle' } | { state: 'busy' } | { state: 'done'; works: number; path: string } | { state: 'error' }
  >({ state: 'idle' });
  // Applies and undos asked for anywhere on the page and not answered yet: while one runs, counts
  // read before it ends may no longer hold, so none is offered as ready.
  const [writing, setWriting] = useState(writesUnderWay);
  const writeRound = useRef(0);
  const previewSeq = useRef(0);
  const keptRef = useRef(kept);
  keptRef.current = kept;
  // A collection handed over by the frame is the one shown, whatever was kept before.
  useEffect(() => {
    if (props.releaseInitialCollection !== null) setKept(props.releaseInitialCollection);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const chosenRef = useRef<string | null>(null);

  const list = groups.state === 'ready' ? groups.value.list : [];
  const chosen = list.find((group) => group.group_id === kept) ?? null;
  const groupId = chosen?.group_id ?? null;
  chosenRef.current = groupId;

  useEffect(() => {
    let on = true;
    call<GroupsPage>('groups_page', { limit: 50 })
      .then((page) => {
        if (!on) return;
        const found = page.value.groups;
        setGroups({ state: 'ready', value: { list: found, ms: page.elapsed_ms ?? 0 } });
        if (found.length > 0 && !found.some((group) => group.group_id === keptRef.current)) setKept(found[0]!.group_id);
      })
      .catch((failure: unknown) => {
        pageSentence('The collections list could not be read', failure);
        if (on) setGroups({ state: 'error' });
      });
    return () => {
      on = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [groups.state === 'loading']);

  const readLive = useCallback(async (after: string | null) => {
    if (after === null) setLive({ state: 'loading' });
    else setLiveMore(true);
    try {
      const started = performance.now();
      const reply = await call<LiveReply>('live_where', after === null ? { limit: 50 } : { limit: 50, after });
      const answer: LiveAnswer = { ...reply, ms: reply.ms ?? Math.round(performance.now() - started) };
      setLive((current) =>
        after !== null && current.state === 'ready'
          ? { state: 'ready', value: { rows: [...current.value.rows, ...answer.rows], next: answer.next, ms: answer.ms } }
          : { state: 'ready', value: answer },
      );
    } catch (failure) {
      pageSentence('The list of release files could not be loaded. Wait a moment and try again.', failure);
      if (after === null) setLive({ state: 'error' });
    } finally {
      setLiveMore(false);
    }
  }, []);

  useEffect(() => {
    void readLive(null);
  }, [readLive]);

  // The collection's works, whole, and its readiness.
  useEffect(() => {
    if (groupId === null) return;
    let on = true;
    if (quietWorks.current) quietWorks.current = false;
    else setWorks({ state: 'loading' });
    void (async () => {
      try {
        const all: GroupWorkCard[] = [];
        let after: string | null = null;
        for (let page = 0; page < maxItemPages; page++) {
          const answer: ItemsPage = await call<ItemsPage>(
            'group_items_page',
            after === null ? { groupId, limit: 200 } : { groupId, limit: 200, after },
          );
          all.push(...answer.value.works);
          after = answer.value.next;
          if (after === null) break;
        }
        if (on) setWorks({ state: 'ready', value: all });
      } catch (failure) {
        pageSentence('The works in this collection could not be read.', failure);
        if (on) setWorks({ state: 'error' });
      }
    })();
    return () => {
      on = false;
    };
  }, [groupId, worksRound]);

  useEffect(
    () =>
      onWritesUnderWay((now) => {
        writeRound.current += 1;
        setWriting(now);
      }),
    [],
  );

  useEffect(() => {
    if (groupId === null) return;
    if (quietReadiness.current) quietReadiness.current = false;
    else {
      setReadiness(null);
      setReadinessFailed(false);
    }
    // A count that an apply or undo started or ended during is dropped; its end reads again.
    const round = writeRound.current;
    Promise.all([
      call<{ may: number; may_not_total: number }>('send_preview', { groupId, places: allPlaces, limit: 5 }),
      call<{ value: { n: number } }>('catalog_count', { filter: { in_collection: groupId, has_picture: false }, exact: true }),
    ])
      .then(([counted, without]) => {
        if (chosenRef.current === groupId && round === writeRound.current) {
          setReadiness(readinessOf(counted, without.value.n));
        }
      })
      .catch((failure: unknown) => {
        console.warn('Readiness for this collection could not be counted.', failure);
        if (chosenRef.current === groupId) setReadinessFailed(true);
      });
  }, [groupId, readinessRound]);

  // The preview of the works held back, for the places chosen.
  const readPreview = useCallback(
    async (after: string | null) => {
      if (groupId === null || places.length === 0) {
        setPreview(null);
        return;
      }
      const mine = ++previewSeq.current;
      if (after === null) setPreview({ state: 'loading' });
      try {
        const answer = await call<Preview>(
          'send_preview',
          after === null ? { groupId, places, limit: 5 } : { groupId, places, limit: 5, after },
        );
        if (mine !== previewSeq.current) return;
        setPreview({ state: 'ready', value: answer });
        // A further page adds its works under those already named, so the whole held list can be read.
        setRows((current) => (after === null ? answer.may_not : [...current, ...answer.may_not]));
        setNamed((current) => (after === null ? answer.may_not.length : current + answer.may_not.length));
      } catch (failure) {
        if (mine !== previewSeq.current) return;
        pageSentence('The release file preview could not be built.', failure);
        setPreview({ state: 'error' });
      }
    },
    [groupId, places],
  );

  useEffect(() => {
    void readPreview(null);
  }, [readPreview]);

  // A change promoted or undone (from the Review & add bar, say) can end or write a release and
  // change what may be sent: the live list, the readiness and the preview are read again.
  const seenRound = useRef(props.changeRound);
  useEffect(() => {
    if (seenRound.current === props.changeRound) return;
    seenRound.current = props.changeRound;
    void readLive(null);
    setReadinessRound((round) => round + 1);
    void readPreview(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only when a change ended
  }, [props.changeRound]);

  // When the last apply or undo under way ends, the counts and the preview are read again.
  const wasWriting = useRef(writing > 0);
  useEffect(() => {
    if (writing > 0) {
      wasWriting.current = true;
      return;
    }
    if (!wasWriting.current) return;
    wasWriting.current = false;
    setReadinessRound((round) => round + 1);
    void readPreview(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only when the writes under way end
  }, [writing]);

  // A look at the picture files that changed which works count as pictured: the covers, the
  // readiness and the works held for want of a picture are read again.
  const look = usePictureLook();
  useAfterPictureLook(look, () => {
    if (groupId === null) return;
    quietWorks.current = true;
    setWorksRound((round) => round + 1);
    quietReadiness.current = true;
    setReadinessRound((round) => round + 1);
    void readPreview(null);
  });

  const countsShown = writing > 0 ? null : readiness;
  const states: PlaceState[] = allPlaces.map((place) => placeState(place, countsShown));
  const writable = inPlaceOrder(places).filter((place) => states.find((state) => state.place === place)!.ready);
  const previewReading = preview?.state === 'loading';
  const loaded = works.state === 'ready' ? works.value : [];
  const covers = loaded.filter((work) => !work.withdrawn && work.has_picture).slice(0, 3);
  const title = chosen?.title ?? '';
  const liveRows = live.state === 'ready' ? live.value.rows : [];
  const liveHere = liveRows.filter((row) => row.group_id === groupId).map((row) => row.place);
  const withdrawable = withdrawablePlaces(liveHere);

  const toggle = (place: Place) => {
    setPlaces(places.includes(place) ? places.filter((item) => item !== place) : [...places, place]);
  };

  const prepare = async (stage: () => Promise<unknown>, failed: string) => {
    setBusy(true);
    setBarError(null);
    try {
      await staged.prepare(stage);
      setReviewError(null);
    } catch (failure) {
      setBarError(shownSentence(failed, failure));
    } finally {
      setBusy(false);
    }
  };

  const write = () => {
    setGoneTitle(null);
    return prepare(
      () => call('stage_send', { groupId, places: writable }),
      'The release file could not be prepared. Nothing was changed.',
    );
  };

  const withdrawFrom = (place: Place) => {
    if (groupId === null) return;
    setWithdrawChoice(undefined);
    setGoneTitle(null);
    void prepare(() => call('stage_withdraw_release', { groupId, place }), 'The withdrawal could not be prepared.');
  };

  // A release whose collection is gone can still be withdrawn, from its row.
  const withdrawGone = (row: LiveRow) => {
    setGoneTitle(row.title);
    void prepare(
      () => call('stage_withdraw_release', { groupId: row.group_id, place: row.place }),
      'The withdrawal could not be prepared.',
    );
  };
  const confirmWord = goneTitle ?? title;

  // One live place is the one withdrawn; with several the curator says which.
  const withdraw = () => {
    if (withdrawable.length === 1) withdrawFrom(withdrawable[0]!);
    else if (withdrawable.length > 1) setWithdrawChoice(null);
  };

  const apply = async () => {
    if (review === null) return;
    setBusy(true);
    setReviewError(null);
    try {
      await staged.promote();
      void readLive(null);
    } catch (failure) {
      setReviewError(
        isPlanMismatch(failure)
          ? 'The collection changed since you reviewed it, so nothing was written. Review again.'
          : pageSentence('The reviewed release file could not be written. Nothing was changed.', failure),
      );
    } finally {
      setBusy(false);
    }
  };

  const writeGuide = async () => {
    setGuide({ state: 'busy' });
    try {
      const done = await call<{ works: number; path: string }>('guide_reference_write');
      setGuide({ state: 'done', works: done.works, path: done.path });
    } catch (failure) {
      pageSentence('The list could not be written. Nothing was changed. Try again.', failure);
      setGuide({ state: 'error' });
    }
  };

  const rule = preview?.state === 'ready' ? preview.value.rule : 'strict';
  const items = chosen?.items ?? 0;
  const p = preview?.state === 'ready' ? preview.value : null;

  let picker;
  if (groups.state === 'loading') picker = <p class="muted">Loading collections…</p>;
  else if (groups.state === 'error')
    picker = (
      <ErrorState
        title="The collections list could not be read"
        detail="Check that the library is open, then try again."
        onRetry={() => setGroups({ state: 'loading' })}
      />
    );
  else if (list.length === 0)
    picker = (
      <EmptyState
        compact
        title="No collections yet"
        message="Build one on the Collections screen, then come back to write its release file."
        action="Open Collections"
        onAction={() => props.navigate('collections')}
      />
    );
  else
    picker = (
      <div class="release-picker">
        <div class="field">
          <label for="release-collection">Collection</label>
          <select
            id="release-collection"
            value={groupId ?? ''}
            onChange={(event) => setKept((event.currentTarget as HTMLSelectElement).value)}
          >
            {list.map((group) => (
              <option key={group.group_id} value={group.group_id}>
                {group.title}
              </option>
            ))}
          </select>
        </div>
        <span class="muted footnote">{'· the list arrived in ' + groups.value.ms + ' ms'}</span>
      </div>
    );

  return (
    <div class="release-screen">
      {live.state === 'ready' && live.value.rows.length === 0 && live.value.ever_written !== true && (
        <div class="notice" role="status">
          No release file has been written yet. None has ever been written from this library, so withdrawing stays
          switched off until there is a release file to withdraw.
        </div>
      )}
      <header class="release-head">
        <p class="caption muted">
          {'Release files · ' + (title === '' ? '—' : title) + ' · ' + countWithNoun(items, 'work') + ' · the rights rule '}
          <b>{rule}</b>
          {' is in force'}
        </p>
        <h2 class="title-1">Preview each place</h2>
        <p class="muted">
          Nothing leaves this computer yet. This screen writes release files in your library folder; no website, guide or app
          shows it.
        </p>
        {picker}
      </header>

      {groupId !== null &&
        (works.state === 'loading' ? (
          <p class="muted">Reading the works…</p>
        ) : works.state === 'error' ? (
          <div class="alert" role="alert">
            The works in this collection could not be read, so the four previews cannot be drawn.
          </div>
        ) : (
          <p class="muted">
            Choose what to write a file for: press a place to add it or take it off. Chosen places carry a tick.
          </p>
        ))}

      <div class="place-tiles">
        {states.map((state) => {
          const on = places.includes(state.place);
          return (
            <button
              type="button"
              key={state.place}
              class={on ? 'place-tile chosen' : 'place-tile'}
              aria-pressed={on}
              aria-label={placeText[state.place] + (on ? ', selected' : '')}
              onClick={() => toggle(state.place)}
            >
              <span class="headline">{(on ? '✓ ' : '') + placeTile[state.place]}</span>
              <Mockup place={state.place} covers={covers} title={title} />
              <span class={state.ready ? 'caption ready' : 'caption muted'}>{placeStatus(state)}</span>
            </button>
          );
        })}
      </div>
      {look?.looking === true && groupId !== null && (
        <p class="status-line" role="status">
          {lookingLine}
        </p>
      )}
      {countsShown === null &&
        groupId !== null &&
        (writing > 0 ? (
          <p class="muted footnote" role="status">
            {'A change is being applied or undone; the counts are read again when it ends. ' +
              'Counts unknown until they are read; writing is off until then. '}
          </p>
        ) : readinessFailed ? (
          <div class="alert" role="alert">
            {'Counts unknown: how many works are ready could not be read, so writing is off. '}
            <button type="button" class="link" onClick={() => setReadinessRound((round) => round + 1)}>
              Try again
            </button>
          </div>
        ) : (
          <p class="muted footnote">Counts unknown until they are read; writing is off until then. </p>
        ))}

      <div class="release-bar">
        <p class="muted">{holdLine(states, places, groupId !== null)}</p>
        <button
          type="button"
          class="button"
          disabled={writable.length === 0 || groupId === null || busy || previewReading}
          onClick={() => void write()}
        >
          {writeLabel(writable)}
        </button>
        <AlertLine text={barError} />
      </div>

      <section class="card" aria-label="Works that may not be shown">
        {places.length === 0 ? (
          <p class="muted">Choose at least one place to see which works may not be shown.</p>
        ) : preview?.state === 'loading' ? (
          <p class="muted">Building the preview…</p>
        ) : preview?.state === 'error' ? (
          <div class="alert" role="alert">
            {'The release file preview could not be built. Change the collection or places and try again. '}
            <button type="button" class="link" onClick={() => void readPreview(null)}>
              Try again
            </button>
          </div>
        ) : p !== null ? (
          <>
            <div class="review-card-head">
              <h3 class="headline">
                {p.may_not_total +
                  ' of the ' +
                  countWithNoun(items, 'work') +
                  ' may not be shown, and why' +
                  (p.hidden > 0
                    ? '. ' +
                      countWithNoun(p.hidden, 'work') +
                      ' left out because ' +
                      (p.hidden === 1 ? 'it is' : 'they are') +
                      ' hidden'
                    : '')}
              </h3>
              <span class="muted footnote">
                {named >= p.may_not_total ? 'all ' + p.may_not_total + ' named' : 'first ' + named + ' of ' + p.may_not_total}
              </span>
            </div>
            {readiness !== null && readiness.needImages > 0 && (
              <p class="muted">
                {countWithNoun(readiness.needImages, 'work') +
                  ' ' +
                  noun(readiness.needImages, 'has', 'have') +
                  ' no image yet, so ' +
                  noun(readiness.needImages, 'it', 'they') +
                  ' cannot be shown anywhere until ' +
                  noun(readiness.needImages, 'it has', 'they have') +
                  ' one.'}
              </p>
            )}
            {rows.length === 0 ? (
              <p class="muted">Every work in this collection may be shown.</p>
            ) : (
              <table class="history-table">
                <thead>
                  <tr>
                    <th>Work</th>
                    <th>Artist</th>
                    <th>Reason</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((row) => {
                    const split = splitHeldTitle(row.title, row.artist);
                    return (
                      <tr key={row.work_id}>
                        <td>{split.work}</td>
                        <td>{split.artist}</td>
                        <td>{row.reason}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            )}
            {p.next !== null && named < p.may_not_total && (
              <button type="button" class="button secondary" onClick={() => void readPreview(p.next)}>
                Show more
              </button>
            )}
            <p class="footnote muted">
              {'Every one is named before anything is written. Only the other ' + (p.may ?? '—') + ' go in it.'}
            </p>
          </>
        ) : null}
      </section>

      <section class="card" aria-label="Withdrawing from one place">
        <h3 class="headline">Withdrawing from one place</h3>
        <p class="muted">Ends that place’s release only; the other release files stay.</p>
        <button
          type="button"
          class="button secondary"
          disabled={withdrawable.length === 0 || groupId === null || busy}
          onClick={withdraw}
        >
          {'Withdraw ' + (title === '' ? 'collection' : title) + ' from…'}
        </button>
        <span class="muted footnote">
          {liveRows.length === 0
            ? 'there is no release file to withdraw'
            : 'prepared like any other change — review before it is saved'}
        </span>
      </section>

      <section class="card" aria-label="Release files written on this computer">
        <h3 class="headline">
          Release files written on this computer: for where, since when, by whom
          {live.state === 'ready' && <span class="muted footnote">{' · read in ' + live.value.ms + ' ms'}</span>}
        </h3>
        {live.state === 'loading' ? (
          <p class="muted">Loading releases…</p>
        ) : live.state === 'error' ? (
          <div class="alert" role="alert">
            {'The list of release files could not be loaded. Wait a moment and try again. '}
            <button type="button" class="link" onClick={() => void readLive(null)}>
              Try again
            </button>
          </div>
        ) : live.value.rows.length === 0 ? (
          <div class="state-box compact" role="status">
            <span aria-hidden="true">◌</span>
            <h4 class="state-title">No release files yet</h4>
            <p class="state-message">
              Each release file you write appears here: what it was made for, since when, who wrote it, how many works are
              in it and how many were held.
            </p>
          </div>
        ) : (
          <>
            <table class="history-table">
              <thead>
                <tr>
                  <th>Collection</th>
                  <th>Made for</th>
                  <th>Since</th>
                  <th>Written by</th>
                  <th>Works</th>
                </tr>
              </thead>
              <tbody>
                {live.value.rows.map((row) => (
                  <tr key={row.group_id + ' ' + row.place}>
                    <td>
                      {row.title}
                      {row.collection_gone === true && (
                        <>
                          <span class="muted">{' · its collection is gone '}</span>
                          <button
                            type="button"
                            class="link"
                            disabled={busy}
                            aria-label={'Withdraw ' + row.title + ' from ' + placeName(row.place)}
                            onClick={() => withdrawGone(row)}
                          >
                            Withdraw
                          </button>
                        </>
                      )}
                    </td>
                    <td>{placeName(row.place)}</td>
                    <td>{releaseTime(row.since)}</td>
                    <td>{writerShown(row.sent_by)}</td>
                    <td>
                      {row.works_sent + ' written · ' + row.works_held + ' held'}
                      {(row.file_state === 'missing' || row.file_state === 'changed') && (
                        <span class="alert" role="alert">
                          {'File ' + row.file_state + ': write it again'}
                        </span>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
            {live.value.next !== null && (
              <button
                type="button"
                class="button secondary"
                disabled={liveMore}
                onClick={() => void readLive(live.state === 'ready' ? live.value.next : null)}
              >
                Show more releases
              </button>
            )}
          </>
        )}
      </section>

      <section class="card" aria-label="Not public domain">
        <h3 class="headline">Not public domain</h3>
        <p class="muted">
          Works the rights rule holds back are never written into a release file. They are kept in a separate list that
          guide writers can use for reference.
        </p>
        <button type="button" class="button secondary" disabled={guide.state === 'busy'} onClick={() => void writeGuide()}>
          Write the guide-reference list
        </button>
        {guide.state === 'busy' && <UnderWay what="Writing the guide-reference list…" />}
        {guide.state === 'done' && (
          <p class="notice" role="status">
            {countWithNoun(guide.works, 'work') + ' written to ' + guide.path}
          </p>
        )}
        {guide.state === 'error' && (
          <div class="alert" role="alert">
            The list could not be written. Nothing was changed. Try again.
          </div>
        )}
      </section>

      {withdrawChoice !== undefined && (
        <Dialog
          title={'Withdraw ' + (title === '' ? 'collection' : title) + ' from which place?'}
          onClose={() => setWithdrawChoice(undefined)}
        >
          <p class="muted">
            {'It has a release file for ' + withdrawable.length + ' places. The one you choose ends; the others stay.'}
          </p>
          <div role="radiogroup" aria-label="Place" class="choice-scroll">
            {withdrawable.map((place) => (
              <label key={place} class="radio-row">
                <input
                  type="radio"
                  name="withdraw-place"
                  checked={withdrawChoice === place}
                  onChange={() => setWithdrawChoice(place)}
                />
                <span>{placeText[place]}</span>
              </label>
            ))}
          </div>
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={() => setWithdrawChoice(undefined)}>
              Cancel
            </button>
            <button
              type="button"
              class="button"
              disabled={withdrawChoice === null || busy}
              onClick={() => {
                if (withdrawChoice !== null) withdrawFrom(withdrawChoice);
              }}
            >
              Prepare the withdrawal
            </button>
          </div>
        </Dialog>
      )}

      {review !== null && (
        <Dialog
          title="Review before anything is written"
          onClose={() => {
            if (!busy) staged.close();
          }}
        >
          <p>{review.summary}</p>
          {review.entries.length > 0 && (
            <ul class="plan-entries">
              {review.entries.map((entry) => (
                <li key={entry.seq} class="plan-entry">
                  <span class="plan-subject">{entry.subject === '' ? 'The library' : entry.subject}</span>
                  <span class="plan-description">{entry.description}</span>
                </li>
              ))}
            </ul>
          )}
          <p class="muted">
            Everything is checked again when you apply; if the collection changed since you reviewed it, nothing is written.
          </p>
          <TypedConfirmation
            word={confirmWord}
            typed={staged.typed}
            onTyped={staged.setTyped}
            label={
              <>
                {'Type '}
                <b>{confirmWord}</b>
                {' to apply'}
              </>
            }
          />
          <AlertLine text={reviewError} />
          <div class="dialog-buttons">
            <button type="button" class="button" disabled={busy || !staged.confirmed(confirmWord)} onClick={() => void apply()}>
              Apply after review
            </button>
            <button
              type="button"
              class="button secondary"
              disabled={busy}
              onClick={staged.close}
            >
              Cancel
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
