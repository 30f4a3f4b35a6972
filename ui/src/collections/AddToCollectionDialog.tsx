import { useState } from 'preact/hooks';
import { call } from '../client/client';
import { useLoad } from '../shared/load';
import { shownSentence } from '../client/sentences';
import { Dialog } from '../shared/Dialog';
import { countWithNoun, grouped, noun } from '../shared/format';
import { collectionSlug, newGroupId, type GroupCard, type GroupsPage } from './model';

const newChoice = 'new';

// Puts the Library's saved selection into a collection, an existing one or one made here; both are
// staged for review.
export function AddToCollectionDialog(props: {
  selectionId: string | null;
  count: number;
  onDone: (sentence: string) => void;
  onFailed: (sentence: string) => void;
  onClose: () => void;
}) {
  const [groups, setGroups] = useState<GroupCard[] | null>(null);
  const [choice, setChoice] = useState<string>(newChoice);
  const [title, setTitle] = useState('');
  const [busy, setBusy] = useState(false);

  useLoad(() => call<GroupsPage>('groups_page', { kind: 'collection', limit: 200 }), [], {
    onAnswer: (page) => {
      const list = page.value.groups;
      setGroups(list);
      setChoice(list[0]?.group_id ?? newChoice);
    },
    onFailure: () => {
      setGroups([]);
      setChoice(newChoice);
    },
  });

  const chosen = groups?.find((group) => group.group_id === choice) ?? null;
  const making = choice === newChoice;
  const canAdd = props.selectionId !== null && !busy && (making ? title.trim() !== '' : chosen !== null);

  const add = async () => {
    if (!canAdd || props.selectionId === null) return;
    setBusy(true);
    const named = making ? title.trim() : chosen!.title;
    try {
      let groupId = choice;
      if (making) {
        groupId = newGroupId();
        await call('stage_group_upsert', {
          group: { group_id: groupId, kind: 'collection', slug: collectionSlug(named, groupId), title: named, blurb: null },
        });
      }
      await call('stage_group_from_selection', { groupId, selectionId: props.selectionId, mode: 'append' });
      props.onDone(
        countWithNoun(props.count, 'work') +
          ' added to “' +
          named +
          '” for review. They reach the collection when you apply them from Review & add.',
      );
    } catch (failure) {
      props.onFailed(
        shownSentence('The selection could not be added to the collection. Nothing was changed. Try again.', failure),
      );
    }
    setBusy(false);
    props.onClose();
  };

  return (
    <Dialog title={'Add ' + grouped(props.count) + ' ' + noun(props.count, 'work') + ' to a collection'} onClose={props.onClose}>
      {groups === null ? (
        <p class="muted">Reading the collections…</p>
      ) : (
        <div role="radiogroup" aria-label="Choose the collection" class="collection-choices">
          <div class="choice-scroll">
            {groups.map((group) => (
              <label class="radio-row" key={group.group_id}>
                <input
                  type="radio"
                  name="add-to-collection"
                  checked={choice === group.group_id}
                  onChange={() => setChoice(group.group_id)}
                />
                <span>{group.title}</span>
                <span class="muted">{'· ' + countWithNoun(group.items, 'work')}</span>
              </label>
            ))}
          </div>
          <label class="radio-row">
            <input type="radio" name="add-to-collection" checked={making} onChange={() => setChoice(newChoice)} />
            <span>A new collection</span>
          </label>
        </div>
      )}
      {groups !== null && making && (
        <label class="field">
          <span>Title of the new collection</span>
          <input type="text" value={title} onInput={(event) => setTitle((event.currentTarget as HTMLInputElement).value)} />
          {title.trim() === '' && <span class="muted footnote">Give the collection a title.</span>}
        </label>
      )}
      <div class="dialog-buttons">
        <button type="button" class="button secondary" onClick={props.onClose}>
          Cancel
        </button>
        <button type="button" class="button" disabled={!canAdd} onClick={() => void add()}>
          Add for review
        </button>
      </div>
    </Dialog>
  );
}
