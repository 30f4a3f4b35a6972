import { conflictSentence, type Conflict } from './model';

// Why an undo was refused: each thing that changed since, told with the phrase for what is undone
// ("this change" in History, "this run" on Enrich).
export function UndoConflicts(props: { conflicts: Conflict[]; what: 'change' | 'run' }) {
  const { conflicts } = props;
  const phrase = 'this ' + props.what;
  return (
    <div class="alert" role="alert">
      <p>
        {'This ' +
          props.what +
          " can't be undone as it stands. " +
          conflicts.length +
          ' ' +
          (conflicts.length === 1 ? 'thing has' : 'things have') +
          ' changed since:'}
      </p>
      <ul>
        {conflicts.map((conflict, index) => (
          <li key={index}>{(conflict.title ?? conflict.work_id) + ': ' + conflictSentence(conflict, phrase)}</li>
        ))}
      </ul>
      <p>Undo the later changes first, or change these works by hand.</p>
    </div>
  );
}
