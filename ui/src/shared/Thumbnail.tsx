import { useState } from 'preact/hooks';
import { call } from '../client/client';
import { useLoad } from './load';
import { transport } from '../bridge/transport';

// A work's picture, from the thumbnail path the program knows; "no picture" when there is none or
// it cannot be shown, and when the picture does not load.
export function Thumbnail({ workId, placeholder = 'no picture' }: { workId: string; placeholder?: string }) {
  const [source, setSource] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useLoad(
    () => {
      setSource(null);
      setFailed(false);
      return call<string | null>('thumb_path', { workId });
    },
    [workId],
    {
      onAnswer: (path) => {
        if (typeof path !== 'string' || path === '') return;
        try {
          setSource(transport().convertFileSrc(path));
        } catch {
          // A path the shell cannot convert shows the placeholder.
        }
      },
    },
  );
  if (source === null || failed) return <div class="thumb-placeholder">{placeholder}</div>;
  return <img class="thumb" src={source} alt="" loading="lazy" onError={() => setFailed(true)} />;
}
