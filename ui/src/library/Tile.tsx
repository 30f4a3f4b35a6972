import { Thumbnail } from '../shared/Thumbnail';
import type { WorkCard } from './model';

export function Tile(props: {
  work: WorkCard;
  ticked: boolean;
  tickDisabled: boolean;
  openDisabled?: boolean;
  onOpen: () => void;
  onTick: () => void;
}) {
  const title = props.work.title === null || props.work.title === '' ? 'Untitled' : props.work.title;
  const artist =
    props.work.artist_display === null || props.work.artist_display === '' ? 'Unknown artist' : props.work.artist_display;
  return (
    <div class={props.ticked ? 'tile ticked' : 'tile'}>
      <button
        type="button"
        class="tile-open"
        disabled={props.openDisabled === true}
        title={title + ', ' + artist + (props.work.hidden ? ', hidden' : '')}
        onClick={props.onOpen}
      >
        <div class="tile-picture">
          <Thumbnail workId={props.work.id} />
          {props.work.hidden && <span class="badge grey tile-hidden">Hidden</span>}
        </div>
        <span class="tile-title">{title}</span>
        <span class="tile-artist caption">{artist}</span>
      </button>
      <button
        type="button"
        class="tick"
        aria-label={'Select ' + title}
        aria-pressed={props.ticked}
        disabled={props.tickDisabled}
        onClick={props.onTick}
      >
        {props.ticked ? '✓' : ''}
      </button>
    </div>
  );
}
