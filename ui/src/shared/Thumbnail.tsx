import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';
import { useLoad } from './load';
import { transport } from '../bridge/transport';
import { askThumb } from './thumbAsk';

// A work's picture, from the thumbnail path the program knows; "no picture" when there is none or
// it cannot be shown, and when the picture does not load. A new `round` asks again (after a look at
// the picture files, say); the picture shown stays until the answer comes. While the program is too
// busy to make the thumbnail, the placeholder stays and the picture is asked for again shortly, for
// as long as it is shown.
export function Thumbnail({
  workId,
  placeholder = 'no picture',
  round = 0,
}: {
  workId: string;
  placeholder?: string;
  round?: number;
}) {
  const [source, setSource] = useState<string | null>(null);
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
  useLoad(
    () => {
      if (askedFor.current !== workId) {
        askedFor.current = workId;
        setSource(null);
        setFailed(false);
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
        let shown: string | null = null;
        if (typeof path === 'string' && path !== '') {
          try {
            shown = transport().convertFileSrc(path);
          } catch {
            // A path the shell cannot convert shows the placeholder.
          }
        }
        if (shown !== source) {
          setSource(shown);
          setFailed(false);
        }
      },
    },
  );
  if (source === null || failed) return <div class="thumb-placeholder">{placeholder}</div>;
  return <img class="thumb" src={source} alt="" loading="lazy" onError={() => setFailed(true)} />;
}
