import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';
import { shownSentence } from '../client/sentences';
import { AlertLine, TextField } from '../shared/fields';
import { useKept } from '../root/kept';
import type { ScreenProps } from '../root/screens';
import { boldWordLabel, TypedConfirmation, useConfirmationWord } from '../shared/confirm';
import { useStagedReview } from '../shared/promotion';
import { Dialog } from '../shared/Dialog';
import { fieldName } from '../shared/fieldNames';
import { longDateUtc } from '../shared/format';
import { ErrorState } from '../shared/StateBoxes';
import { Thumbnail } from '../shared/Thumbnail';
import {
  fromMappingDefault,
  hiddenBy,
  historyRow,
  missingPictureText,
  newestFirst,
  originSentence,
  pictureSize,
  placeNames,
  rightsBadge,
  rightsChoices,
  rightsInWords,
  shownFields,
  sourceName,
  sourceSentence,
  stagedCorrections,
  waitingNotice,
  whyWhileWaiting,
  type ArchiveEvent,
  type FieldView,
  type HistoryRow,
  type StagedCorrection,
} from './model';

interface WorkRecord {
  work: {
    id: string;
    source: string | null;
    source_id: string | null;
    title: string | null;
    artist_display: string | null;
    rights: string;
    has_picture?: boolean;
    image_width_px?: number | null;
    image_height_px?: number | null;
  };
  fields: FieldView[];
  museum_record: { raw: unknown; imported_at: string } | null;
  collections: { group_id: string; title: string }[];
  live_on: string[];
}

interface HiddenState {
  hidden_at?: string | null;
  reason?: string | null;
  by?: string | null;
  files?: { collection: string; place: string; file: string; at: string }[];
}

interface GroupsPage {
  value: { groups: { group_id: string; title: string }[]; next: string | null };
  elapsed_ms: number;
}

type History = { rows: HistoryRow[] } | 'failed';

// One work whole: its summary, every field with every value and where it came from, the museum's
// record, the history of its date, its collections, and the changes the curator stages from here.
export function WorkScreen(props: ScreenProps) {
  const workId = props.openWorkId;
  const word = useConfirmationWord();
  const [phase, setPhase] = useState<'loading' | 'ready' | 'error'>('loading');
  const [record, setRecord] = useState<WorkRecord | null>(null);
  const [history, setHistory] = useState<History>({ rows: [] });
  const [staged, setStaged] = useState<StagedCorrection[]>([]);
  const [hidden, setHidden] = useState<HiddenState | null>(null);
  const [hiddenError, setHiddenError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [field, setField] = useKept<string | null>(props.keep, 'work.field', null);
  const [value, setValue] = useKept(props.keep, 'work.value', '');
  const [citation, setCitation] = useKept(props.keep, 'work.citation', '');
  const [reason, setReason] = useKept(props.keep, 'work.reason', '');
  const [withdrawing, setWithdrawing] = useKept(props.keep, 'work.withdrawing', false);
  const promotion = useStagedReview(props.librariesChanged);
  const [collecting, setCollecting] = useState(false);
  const [hiding, setHiding] = useState<'hide' | 'show' | null>(null);
  const [hideReason, setHideReason] = useState('');

  const readWork = useCallback(async () => {
    if (workId === null) return;
    try {
      const [next, status] = await Promise.all([
        call<WorkRecord>('work_record', { id: workId }),
        call<unknown>('workspace_status').catch(() => null),
      ]);
      setRecord(next);
      setStaged(stagedCorrections(status, workId));
      setPhase('ready');
    } catch {
      setPhase('error');
      return;
    }
    try {
      const events = await call<ArchiveEvent[]>('fact_history', { workId, field: 'date_text' });
      setHistory({ rows: newestFirst((Array.isArray(events) ? events : []).map(historyRow)) });
    } catch {
      setHistory('failed');
    }
  }, [workId]);

  const readHidden = useCallback(async () => {
    if (workId === null) return;
    try {
      setHidden(await call<HiddenState>('work_hidden', { workId }));
      setHiddenError(null);
    } catch {
      setHiddenError('Whether this work is hidden could not be read. Open it again.');
    }
  }, [workId]);

  useEffect(() => {
    void readWork();
    void readHidden();
  }, [readWork, readHidden]);

  // A promote, apply, undo or discard made elsewhere (the Review & add bar) changes what this work
  // shows: its values, its waiting correction and whether it is hidden.
  const seenRound = useRef(props.changeRound);
  useEffect(() => {
    if (seenRound.current === props.changeRound) return;
    seenRound.current = props.changeRound;
    void readWork();
    void readHidden();
  }, [props.changeRound, readWork, readHidden]);

  const openReview = async () => {
    setActionError(null);
    try {
      await promotion.prepare();
    } catch {
      setActionError('The review plan could not be loaded.');
    }
  };

  if (phase === 'loading') return <p class="loading">Loading this work…</p>;
  if (phase === 'error' || record === null) {
    return (
      <ErrorState
        title="This work could not be loaded"
        detail="This work could not be loaded. Try again in a moment."
        onRetry={() => {
          setPhase('loading');
          void readWork();
        }}
      />
    );
  }

  const work = record.work;
  const title = work.title === null || work.title === '' ? 'Untitled' : work.title;
  const notice = waitingNotice(record.fields, staged);
  const stagedFields = [...new Set(staged.map((item) => item.field))];
  const cards = shownFields(record.fields);
  for (const field of stagedFields) {
    if (!cards.some((card) => card.key === field)) {
      cards.push({ key: field, label: fieldName(field), view: { field, why: 'Nothing is in use yet.', values: [] } });
    }
  }
  const openReviewAndAdd = () => window.dispatchEvent(new Event('trezzolane:open-review'));
  const museum = record.museum_record;
  const size = work.has_picture === false ? null : pictureSize(work.image_width_px, work.image_height_px);

  return (
    <div class="work-screen">
      <aside class="work-summary" aria-label="Work summary">
        <div class="work-picture">
          <Thumbnail workId={work.id} placeholder={missingPictureText(work.has_picture, record.fields) ?? 'No picture'} />
        </div>
        {size !== null && <p class="footnote muted picture-size">{size}</p>}
        <p class="footnote">{sourceName(work.source) + ' · Object ' + (work.source_id ?? '')}</p>
        {work.source === 'harvard' && work.source_id !== null && work.source_id !== '' && (
          <a
            class="link"
            href={'https://harvardartmuseums.org/collections/object/' + encodeURIComponent(work.source_id)}
            target="_blank"
            rel="noopener noreferrer"
          >
            See it on the museum's site
          </a>
        )}
        {museum !== null && (
          <p class="footnote muted">{'Brought in ' + longDateUtc(museum.imported_at) + ", from the museum's open record"}</p>
        )}
        <div class="badges">
          <span class="badge grey">{rightsBadge(work.rights)}</span>
          {record.live_on.map((place) => (
            <span key={place} class="badge green">
              {'File for ' + (placeNames[place] ?? place)}
            </span>
          ))}
        </div>
        <div class="work-actions">
          <button type="button" class="button secondary" onClick={() => setCollecting(true)}>
            Add to a collection…
          </button>
          <button type="button" class="button secondary" onClick={() => setWithdrawing(true)}>
            Withdraw this work…
          </button>
        </div>
        <HiddenSection
          hidden={hidden}
          error={hiddenError}
          onHide={() => {
            setHideReason('');
            setHiding('hide');
          }}
          onShow={() => setHiding('show')}
        />
        <section class="card">
          <h3 class="headline">In these collections</h3>
          {record.collections.length === 0 ? (
            <p class="muted">This work is not in any collection yet.</p>
          ) : (
            <ul>
              {record.collections.map((group) => (
                <li key={group.group_id}>{group.title}</li>
              ))}
            </ul>
          )}
        </section>
      </aside>

      <div class="work-main">
        <h2 class="title-1">{title}</h2>
        <p class="muted">
          {(work.artist_display ?? '') + ' · ' + sourceName(work.source) + ', object ' + (work.source_id ?? '')}
        </p>
        {notice !== null && (
          <div class="notice waiting" role="status">
            <p>
              <b>Waiting for your review. Nothing is saved yet.</b> {notice.sentence}
            </p>
            <button
              type="button"
              class="button secondary"
              disabled={busy}
              onClick={async () => {
                setActionError(null);
                setBusy(true);
                try {
                  // Only the open staged correction is dropped; an applied value stays as it is.
                  await call('discard_staged_change', { seq: notice.seq });
                  await readWork();
                } catch {
                  setActionError('The proposal could not be discarded.');
                } finally {
                  setBusy(false);
                }
              }}
            >
              Discard the proposal
            </button>
            <button type="button" class="button" onClick={() => void openReview()}>
              Review before anything is written…
            </button>
            <button type="button" class="button secondary" onClick={openReviewAndAdd}>
              Review and add…
            </button>
          </div>
        )}
        {cards.map(({ key, label, view }) => {
          const waiting = staged.find((item) => item.field === key);
          return (
            <section key={key} class="card field-card" aria-label={label}>
              <div class="field-head">
                <h3 class="headline">{label}</h3>
                <button
                  type="button"
                  class="button secondary"
                  onClick={() => {
                    setValue('');
                    setCitation('');
                    setField(key);
                  }}
                >
                  Propose a correction…
                </button>
              </div>
              <p class="footnote muted">{waiting === undefined ? view.why : whyWhileWaiting(view)}</p>
              <ul class="field-values">
                {view.values.map((item, index) => {
                  const source = sourceSentence(key, item, work);
                  return (
                    <li key={index} class="field-value">
                      <span
                        class={fromMappingDefault(key, item, work) ? 'origin-dot' : 'origin-dot ' + item.origin}
                        aria-hidden="true"
                      />
                      <span class="value">{key === 'rights' ? rightsInWords(item.value) : item.value}</span>
                      <span class="footnote">{originSentence(key, item, work)}</span>
                      {source !== null && <span class="footnote muted">{source}</span>}
                      {item.in_use && <span class="badge green">In use</span>}
                    </li>
                  );
                })}
                {waiting !== undefined && (
                  <li class="field-value staged">
                    <span class="origin-dot curator" aria-hidden="true" />
                    <span class="value">{waiting.value}</span>
                    <span class="footnote">Your correction — waiting for your review</span>
                    {waiting.citation !== null && <span class="footnote muted">{'Citing ' + waiting.citation}</span>}
                    <span class="badge pink">Waiting for review</span>
                    <button type="button" class="link" onClick={openReviewAndAdd}>
                      Review and add…
                    </button>
                  </li>
                )}
              </ul>
            </section>
          );
        })}
        <section class="card">
          <h3 class="headline">The museum's record, whole</h3>
          <p class="footnote muted">every column, mapped or not</p>
          {museum === null ? (
            <p class="muted">No museum record is stored for this work.</p>
          ) : (
            <>
              <pre class="mono raw-record">{JSON.stringify(museum.raw, null, 2)}</pre>
              <p class="footnote muted">
                {"As it arrived from the museum's open record, " +
                  longDateUtc(museum.imported_at) +
                  ' — nothing filtered out.'}
              </p>
            </>
          )}
        </section>
        <section class="card">
          <h3 class="headline">History of the Date field</h3>
          <p class="footnote muted">oldest last</p>
          {history === 'failed' ? (
            <p class="muted">The field history could not be shown. Try loading this work again.</p>
          ) : history.rows.length === 0 ? (
            <p class="muted">No history is recorded for this field yet.</p>
          ) : (
            <ul class="history-rows">
              {history.rows.map((row, index) => (
                <li key={index}>
                  <span class={'origin-dot ' + row.origin} aria-hidden="true" />
                  <span>{row.headline}</span>
                  {row.detail !== '' && <span class="footnote muted">{row.detail}</span>}
                  <span class="footnote mono">{row.date}</span>
                </li>
              ))}
            </ul>
          )}
        </section>
        <AlertLine text={actionError} />
      </div>

      {field !== null && (
        <Dialog title="Propose a correction" onClose={() => setField(null)}>
          {field === 'rights' ? (
            <label class="field">
              <span>New value</span>
              <select value={value} onChange={(event) => setValue((event.currentTarget as HTMLSelectElement).value)}>
                <option value="">Choose the rights…</option>
                {rightsChoices.map(([word, words]) => (
                  <option key={word} value={word}>
                    {words}
                  </option>
                ))}
              </select>
            </label>
          ) : (
            <TextField label="New value" value={value} onValue={setValue} />
          )}
          <TextField label="Citation" value={citation} onValue={setCitation} />
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={() => setField(null)}>
              Cancel
            </button>
            <button
              type="button"
              class="button"
              disabled={busy || value.trim() === ''}
              onClick={async () => {
                setActionError(null);
                setBusy(true);
                try {
                  await call('stage_correction', { workId: work.id, field, value, citation });
                  setField(null);
                  setValue('');
                  setCitation('');
                  await readWork();
                } catch (failure) {
                  setField(null);
                  setActionError(shownSentence('The correction could not be prepared. Try again.', failure));
                } finally {
                  setBusy(false);
                }
              }}
            >
              Save correction for review
            </button>
          </div>
        </Dialog>
      )}

      {withdrawing && (
        <Dialog title="Withdraw this work" onClose={() => setWithdrawing(false)}>
          <TextField label="Reason" value={reason} onValue={setReason} />
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={() => setWithdrawing(false)}>
              Cancel
            </button>
            <button
              type="button"
              class="button"
              disabled={busy || reason.trim() === ''}
              onClick={async () => {
                setActionError(null);
                setBusy(true);
                try {
                  await call('stage_withdraw_work', { workId: work.id, reason });
                  setWithdrawing(false);
                  setReason('');
                  await openReview();
                } catch {
                  setWithdrawing(false);
                  setActionError('The withdrawal could not be prepared.');
                } finally {
                  setBusy(false);
                }
              }}
            >
              Save withdrawal for review
            </button>
          </div>
        </Dialog>
      )}

      {collecting && (
        <CollectionDialog
          workId={work.id}
          onClose={() => setCollecting(false)}
          onStaged={() => {
            setCollecting(false);
            void openReview();
          }}
        />
      )}

      {promotion.review !== null && (
        <Dialog title="Review before anything is written" onClose={promotion.close}>
          <p>Everything is checked again when you apply. If the library changed since, nothing is written.</p>
          <TypedConfirmation word={word} typed={promotion.typed} onTyped={promotion.setTyped} label={boldWordLabel(word)} />
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={promotion.close}>
              Cancel
            </button>
            <button
              type="button"
              class="button"
              disabled={busy || !promotion.confirmed(word)}
              onClick={async () => {
                setActionError(null);
                setBusy(true);
                try {
                  await promotion.promote();
                  await readWork();
                } catch {
                  promotion.close();
                  setActionError('Nothing was written. Open the review again and try again.');
                } finally {
                  setBusy(false);
                }
              }}
            >
              Write to the collection
            </button>
          </div>
        </Dialog>
      )}

      {hiding === 'hide' && (
        <Dialog title="Hide this work" onClose={() => setHiding(null)}>
          <p>
            Use this for a takedown, for example when a rights holder objects. The work stays in your library, marked
            as hidden. It is left out of every release file, and files now in use are written again without it at once.
          </p>
          <TextField label="Reason (required)" value={hideReason} onValue={setHideReason} />
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={() => setHiding(null)}>
              Cancel
            </button>
            <button
              type="button"
              class="button"
              disabled={busy || hideReason.trim() === ''}
              onClick={() => void setHiddenTo(hideReason.trim())}
            >
              Hide this work
            </button>
          </div>
        </Dialog>
      )}
      {hiding === 'show' && (
        <Dialog title="Show this work again?" onClose={() => setHiding(null)}>
          <p>
            {'It can then go into release files written from now on, if its rights allow. It was hidden because: ' +
              (hidden?.reason ?? '')}
          </p>
          <div class="dialog-buttons">
            <button type="button" class="button secondary" onClick={() => setHiding(null)}>
              Cancel
            </button>
            <button type="button" class="button" disabled={busy} onClick={() => void setHiddenTo(null)}>
              Show again
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );

  async function setHiddenTo(nextReason: string | null) {
    setBusy(true);
    setActionError(null);
    try {
      await call('work_set_hidden', { workId: work.id, reason: nextReason });
      props.librariesChanged();
      setHideReason('');
      await readWork();
    } catch {
      setActionError(
        (nextReason === null ? 'Showing it again' : 'Hiding') +
          ' did not finish. See below whether the work is hidden, then try again.',
      );
    } finally {
      setHiding(null);
      setBusy(false);
      await readHidden();
      // The button that opened the dialog is gone: the one that undoes it takes the focus.
      window.setTimeout(() => document.querySelector<HTMLElement>('[data-hidden-control]')?.focus(), 0);
    }
  }
}

function HiddenSection(props: { hidden: HiddenState | null; error: string | null; onHide: () => void; onShow: () => void }) {
  if (props.error !== null) {
    return (
      <div class="alert" role="alert">
        {props.error}
      </div>
    );
  }
  const hidden = props.hidden;
  if (hidden === null) return null;
  if (typeof hidden.hidden_at !== 'string' || hidden.hidden_at === '') {
    return (
      <button data-hidden-control type="button" class="button secondary" onClick={props.onHide}>
        Hide this work…
      </button>
    );
  }
  const files = hidden.files ?? [];
  return (
    <section class="card hidden-work" aria-label="Hidden work">
      <h3 class="headline">This work is hidden</h3>
      <p>{'Why: ' + (hidden.reason ?? '')}</p>
      <p class="footnote">
        {'Hidden by ' +
          hiddenBy(hidden.by) +
          ' on ' +
          hidden.hidden_at.slice(0, 10) +
          '. No new release file will hold it until you show it again.'}
      </p>
      {files.length > 0 ? (
        <>
          <p class="footnote">
            These files written earlier still carry it. Copies already given to others still carry it too: ask for
            them to be removed.
          </p>
          <ul>
            {files.map((file, index) => (
              <li key={index} class="footnote">
                {file.collection +
                  ', ' +
                  (placeNames[file.place] ?? file.place) +
                  ': ' +
                  (file.at === '' ? file.file + ' (no longer in the library folder)' : file.at)}
              </li>
            ))}
          </ul>
        </>
      ) : (
        <p class="footnote">No release file written from this library carried it.</p>
      )}
      <button data-hidden-control type="button" class="button secondary" onClick={props.onShow}>
        Show again…
      </button>
    </section>
  );
}

function CollectionDialog(props: { workId: string; onClose: () => void; onStaged: () => void }) {
  const [groups, setGroups] = useState<{ group_id: string; title: string }[] | null>(null);
  const [next, setNext] = useState<string | null>(null);
  const [ms, setMs] = useState<number | null>(null);
  const [chosen, setChosen] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [loadingMore, setLoadingMore] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    call<GroupsPage>('groups_page', { limit: 8 })
      .then((page) => {
        setGroups(page.value.groups);
        setNext(page.value.next ?? null);
        setMs(page.elapsed_ms);
      })
      .catch(() => setError('Collections could not be loaded. Try again.'));
  }, []);

  const more = async () => {
    setLoadingMore(true);
    try {
      const page = await call<GroupsPage>('groups_page', { limit: 8, after: next });
      setGroups([...(groups ?? []), ...page.value.groups]);
      setNext(page.value.next ?? null);
      setMs(page.elapsed_ms);
    } catch {
      setError('More collections could not be loaded. Try again.');
    } finally {
      setLoadingMore(false);
    }
  };

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      // Appended to the list as the next promotion would leave it, earlier staged additions included.
      await call('stage_group_items', { groupId: chosen, workIdsInOrder: [props.workId], mode: 'append' });
      props.onStaged();
    } catch {
      setError('This work could not be added to the collection. Try again.');
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title="Add to a collection" onClose={props.onClose}>
      <AlertLine text={error} />
      {ms !== null && <p class="footnote muted">{'Collections loaded in ' + ms + ' ms.'}</p>}
      {groups === null ? (
        <p class="muted">Loading collections…</p>
      ) : (
        <label class="field">
          <span>Collection</span>
          <select value={chosen} onChange={(event) => setChosen((event.currentTarget as HTMLSelectElement).value)}>
            <option value="">Choose a collection…</option>
            {groups.map((group) => (
              <option key={group.group_id} value={group.group_id}>
                {group.title}
              </option>
            ))}
          </select>
        </label>
      )}
      {next !== null && (
        <button type="button" class="link" disabled={loadingMore} onClick={() => void more()}>
          {loadingMore ? 'Loading more collections…' : 'Load more collections…'}
        </button>
      )}
      <div class="dialog-buttons">
        <button type="button" class="button secondary" onClick={props.onClose}>
          Cancel
        </button>
        <button type="button" class="button" disabled={busy || chosen === ''} onClick={() => void save()}>
          Save membership change for review
        </button>
      </div>
    </Dialog>
  );
}
