import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';
import { useLoad } from './load';
import { transport } from '../bridge/transport';
import { askThumb } from './thumbAsk';

// A work's picture, from the thumbnail path the program knows. Until the program has answered
// (while it makes the thumbnail, and asks again shortly when it is too busy to) the box stays empty
// and marked busy: the picture is being made, not missing. The placeholder text shows when the
// program finds no picture, when the picture cannot be shown or does not load, and when the ask
// fails, and from the start for a work known to have no picture file found. A new `round` asks
// again (after a look at the picture files, say): a picture shown stays until the answer comes, and
// the placeholder text gives way to the empty box meanwhile unless the work is known to have none.
export function Thumbnail({
  workId,
  placeholder = 'no picture',
  round = 0,
  missing = false,
}: {
  workId: string;
  placeholder?: string;
  round?: number;
  // The work is known to have no picture file found: the placeholder text shows until an answer
  // brings a picture.
  missing?: boolean;
}) {
  // undefined while the picture may be in the making; null for no picture.
  const [source, setSource] = useState<string | null | undefined>(missing ? null : undefined);
  const [failed, setFailed] = useState(false);
  const askedFor = useRef(workId);
  // The newest load, and whether the picture is still shown: an older or unshown one stops asking.
  const loads = useRef(0);
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  const show = (next: string | null) => {
    if (next !== source) {
      setSource(next);
      setFailed(false);
    }
  };
  useLoad(
    () => {
      if (askedFor.current !== workId) {
        askedFor.current = workId;
        setSource(missing ? null : undefined);
        setFailed(false);
      } else if (source === null && !missing) {
        // Asked again: the picture may have come, and be in the making now.
        setSource(undefined);
      }
      const load = ++loads.current;
      return askThumb(
        () => call('thumb_path', { workId }),
        () => shown.current && loads.current === load,
      );
    },
    [workId, round],
    {
      onAnswer: (path) => {
        let next: string | null = null;
        if (typeof path === 'string' && path !== '') {
          try {
            next = transport().convertFileSrc(path);
          } catch {
            // A path the shell cannot convert shows the placeholder.
          }
        }
        show(next);
      },
      // A failed ask shows the placeholder, unless a picture is shown already.
      onFailure: () => {
        if (source === undefined) show(null);
      },
    },
  );
  if (source === undefined) return <div class="thumb-placeholder" aria-busy="true" />;
  if (source === null || failed) return <div class="thumb-placeholder">{placeholder}</div>;
  return <img class="thumb" src={source} alt="" loading="lazy" onError={() => setFailed(true)} />;
}
