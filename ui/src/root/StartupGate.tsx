import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call } from '../client/client';
import { BrandMark } from '../shared/BrandMark';
import { openingWait, type AppConfig } from './library';

// Holds the page while the program still reopens the current library: asks library_opening, again
// 250 ms after each true answer; any other answer or a failure opens the page for good. It never
// gives up on its own. Meanwhile it shows what the opening waits for, when the program says so.
export function StartupGate({ children }: { children: ComponentChildren }) {
  const [open, setOpen] = useState(false);
  const [waiting, setWaiting] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let timer: number | undefined;
    const ask = () => {
      call<unknown>('library_opening')
        .then((opening) => {
          if (!live) return;
          if (opening === true) {
            call<AppConfig>('app_config')
              .then((config) => {
                if (live) setWaiting(openingWait(config));
              })
              .catch(() => {});
            timer = window.setTimeout(ask, 250);
          } else setOpen(true);
        })
        .catch(() => {
          if (live) setOpen(true);
        });
    };
    ask();
    return () => {
      live = false;
      if (timer !== undefined) window.clearTimeout(timer);
    };
  }, []);
  if (open) return <>{children}</>;
  return (
    <div class="startup-gate state-box" role="status">
      <BrandMark size={32} />
      <h1 class="state-title">Opening your library…</h1>
      {waiting !== null && <p class="state-message">{waiting}</p>}
    </div>
  );
}
