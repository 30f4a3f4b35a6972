import { useEffect, useState } from 'preact/hooks';

// Minutes and seconds since a start: "0:07", "12:40", "1:02:05".
export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const two = (n: number) => String(n).padStart(2, '0');
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return hours > 0 ? hours + ':' + two(minutes) + ':' + two(seconds % 60) : minutes + ':' + two(seconds % 60);
}

// A long act that is under way (an apply or an undo of many works), with the time it has taken so
// far, so that a wait of minutes does not look like a hang. The time is counted on the page; the
// line is announced once, not at every tick.
export function UnderWay(props: { what: string }) {
  const [started] = useState(() => Date.now());
  const [now, setNow] = useState(started);
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  return (
    <div class="notice under-way" role="status">
      <span class="under-way-mark" aria-hidden="true" />
      <span>{props.what}</span>
      <span class="muted" aria-live="off">
        {elapsedText(now - started) + ' so far. It ends all at once: everything is written, or nothing.'}
      </span>
    </div>
  );
}
