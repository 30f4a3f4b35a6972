import { grouped } from '../shared/format';
import { groupConflicts, type Conflict, type Receipt } from './model';

const examples = 3;

// The review stops at this many rows of each kind, so a list that long may hold more.
const reviewCap = 500;

// Why an undo was refused: what stands in its way, one line per later change, collection or place
// that made it, told with the phrase for what is undone ("this change" in History, "this run" on
// Enrich); a later change is named as History lists it when it is among `receipts`.
export function UndoConflicts(props: { conflicts: Conflict[]; what: 'change' | 'run'; receipts?: readonly Receipt[] }) {
  const phrase = 'this ' + props.what;
  const groups = groupConflicts(props.conflicts, props.receipts ?? [], phrase);
  return (
    <div class="alert" role="alert">
      <p>{'This ' + props.what + " can't be undone as it stands. What was done since builds on it:"}</p>
      <ul class="undo-conflicts">
        {groups.map((group) => (
          <li key={group.key}>
            <b>{group.heading}</b>
            {': ' + group.sentence}
            {group.titles.length > 0 && (
              <span class="muted">
                {' — ' +
                  group.titles.slice(0, examples).join(', ') +
                  (group.works > examples ? ' and ' + grouped(group.works - examples) + ' more' : '')}
              </span>
            )}
          </li>
        ))}
      </ul>
      {props.conflicts.length >= reviewCap && <p class="muted">The list stops at 500 works of each kind; there may be more.</p>}
      {groups.some((group) => !group.key.startsWith('live\u0000')) ? (
        <p>Undo the later changes first, or change these works by hand.</p>
      ) : (
        <p>Withdraw those release files on the Release files screen first.</p>
      )}
    </div>
  );
}
