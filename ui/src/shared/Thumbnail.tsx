import { useEffect, useState } from 'preact/hooks';
import { call } from '../client/client';
import { transport } from '../bridge/transport';

// A work's picture, from the thumbnail path the program knows; "no picture" when there is none or
// it cannot be shown, and when the picture does not load.
export function Thumbnail({ workId, placeholder = 'no picture' }: { workId: string; placeholder?: string }) {
  const [source, setSource] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    setSource(null);
    setFailed(false);
    call<string | null>('thumb_path', { workId })
      .then((path) => {
        if (!live || typeof path !== 'string' || path === '') return;
        try {
          setSource(transport().convertFileSrc(path));
        } catch {
          // A path the shell cannot convert shows the placeholder.
        }
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [workId]);
  if (source === null || failed) return <div class="thumb-placeholder">{placeholder}</div>;
  return <img class="thumb" src={source} alt="" loading="lazy" onError={() => setFailed(true)} />;
}
