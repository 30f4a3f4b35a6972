import { useState } from 'preact/hooks';
import { Thumbnail } from '../shared/Thumbnail';
import { isShownAddress } from './model';

// A work's picture from the address a page of works carries: shown as it is when the page can load
// it, asked of the program otherwise, and the placeholder when there is none or it fails to load.
export function WorkPicture(props: { workId: string; thumb: string | null; placeholder: string }) {
  const [failed, setFailed] = useState(false);
  if (props.thumb === null || props.thumb === '' || failed) {
    return <div class="thumb-placeholder">{props.placeholder}</div>;
  }
  if (!isShownAddress(props.thumb)) return <Thumbnail workId={props.workId} placeholder={props.placeholder} />;
  return <img class="thumb" src={props.thumb} alt="" loading="lazy" onError={() => setFailed(true)} />;
}
