import { Thumbnail } from '../shared/Thumbnail';

// A work's picture on a page of a collection's works: the thumbnail of the file found under the
// picture folders, whatever the work's picture value looks like (a web address is a path under
// those folders too, and the page never loads a picture from the internet); the placeholder when
// the work names no picture or none is found (`hasPicture` false: the last look at the picture
// files found none, so the placeholder shows while the program is asked again).
export function WorkPicture(props: {
  workId: string;
  thumb: string | null;
  placeholder: string;
  round?: number;
  hasPicture?: boolean;
}) {
  if (props.thumb === null || props.thumb === '') return <div class="thumb-placeholder">{props.placeholder}</div>;
  return (
    <Thumbnail
      workId={props.workId}
      placeholder={props.placeholder}
      round={props.round}
      missing={props.hasPicture === false}
    />
  );
}
