import { Fragment } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { call } from '../client/client';
import { useLoad } from '../shared/load';
import { openingFailure, type AppConfig } from './library';

export const updateChangedEvent = 'trezzolane:update-changed';

// Where the update check reads, and the download page it points to.
const downloadHost = 'https://download.trezzolane.org';
export const updateFeed = downloadHost + '/collection/latest.json';
export const downloadPage = downloadHost + '/collection';

export interface UpdateView {
  on: boolean;
  told: boolean;
  stamped: boolean;
  differs: boolean;
}

// Sets the once-a-day check and tells every element that shows it; a failed choice changes nothing.
export async function chooseUpdateCheck(on: boolean): Promise<UpdateView | null> {
  try {
    const view = await call<UpdateView>('update_set', { on });
    window.dispatchEvent(new Event(updateChangedEvent));
    return view;
  } catch {
    return null;
  }
}

// The lines about the whole program, above the Review & add bar: why the library did not open (a
// newer library, another connection that held it), other installed copies, and the update check.
export function Banners({ appConfig }: { appConfig: AppConfig | null }) {
  const failure = openingFailure(appConfig);
  return (
    <>
      {failure !== null && (
        <div class="alert banner" role="alert">
          {failure}
        </div>
      )}
      <OtherCopiesLine />
      <UpdateLine />
    </>
  );
}

function OtherCopiesLine() {
  const [copies, setCopies] = useState<string[]>([]);
  useLoad(() => call('other_copies'), [], {
    onAnswer: (answer) => {
      if (Array.isArray(answer)) setCopies(answer.filter((item): item is string => typeof item === 'string'));
    },
  });
  if (copies.length === 0) return null;
  return (
    <div class="status-line banner" role="status">
      <span>
        {'Another version of Trezzolane Collection is on this computer, at '}
        {copies.map((copy, index) => (
          <Fragment key={index}>
            {index > 0 && ' and '}
            <code class="mono">{copy}</code>
          </Fragment>
        ))}
        {
          '. Use only the newest one: an older copy can open your library without knowing what a newer one has done with it. Nothing was moved or deleted.'
        }
      </span>
      <button type="button" class="button secondary" onClick={() => setCopies([])}>
        OK
      </button>
    </div>
  );
}

// The update view, read when drawn, whenever another element changes the choice, and, with `hourly`,
// every hour; none while unknown or after a failed read.
export function useUpdateView(hourly: boolean): [UpdateView | null, (view: UpdateView) => void] {
  const [view, setView] = useState<UpdateView | null>(null);
  const read = useCallback(() => {
    call<UpdateView>('update_check')
      .then(setView)
      .catch(() => setView(null));
  }, []);
  useEffect(() => {
    read();
    const timer = hourly ? window.setInterval(read, 3_600_000) : undefined;
    window.addEventListener(updateChangedEvent, read);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener(updateChangedEvent, read);
    };
  }, [read, hourly]);
  return [view, setView];
}

function UpdateLine() {
  const [view, setView] = useUpdateView(true);
  if (view === null || view.stamped !== true) return null;
  const choose = async (on: boolean) => {
    const next = await chooseUpdateCheck(on);
    if (next !== null) setView(next);
  };
  if (!view.told) {
    return (
      <div class="status-line banner" role="status">
        <span>
          {'Once a day, Trezzolane Collection reads '}
          <code class="mono">{updateFeed}</code>
          {
            " to see whether the download page has a different version. It sends no data about you or your collection; the server sees this computer's internet (IP) address, as with any web request. You can turn it off here or in Settings › Privacy."
          }
        </span>
        <button type="button" class="button secondary" onClick={() => void choose(true)}>
          OK
        </button>
        <button type="button" class="button secondary" onClick={() => void choose(false)}>
          Turn it off
        </button>
      </div>
    );
  }
  if (view.differs) {
    return (
      <div class="status-line banner" role="status">
        {'The download page has a different version of Trezzolane Collection. '}
        <code class="mono">{downloadPage}</code>
      </div>
    );
  }
  return null;
}
