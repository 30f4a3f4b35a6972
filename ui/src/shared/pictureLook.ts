import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../client/client';

// Where the program's look at the picture files stands: whether it runs, and its round, which
// grows when a look ends having changed which works count as pictured.
export interface PictureLook {
  looking: boolean;
  round: number;
}

const whileLooking = 1000;
const otherwise = 2000;

// Asks where the look stands while the screen is shown: every second while it runs, every two
// seconds otherwise. Null until the first answer; a failed ask is tried again at the next turn.
export function usePictureLook(): PictureLook | null {
  const [look, setLook] = useState<PictureLook | null>(null);
  useEffect(() => {
    let live = true;
    let timer: number | undefined;
    const ask = () => {
      call<PictureLook>('picture_look')
        .then((answer) => {
          if (!live) return;
          setLook((current) =>
            current !== null && current.looking === answer.looking && current.round === answer.round ? current : answer,
          );
          timer = window.setTimeout(ask, answer.looking ? whileLooking : otherwise);
        })
        .catch(() => {
          if (live) timer = window.setTimeout(ask, otherwise);
        });
    };
    ask();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, []);
  return look;
}

// Runs `again` each time a look that changed the pictures ends while the screen is shown (not for
// the round the screen found when it opened, which its first reading already follows).
export function useAfterPictureLook(look: PictureLook | null, again: () => void): void {
  const seen = useRef<number | null>(null);
  const latest = useRef(again);
  latest.current = again;
  const round = look?.round ?? null;
  useEffect(() => {
    if (round === null) return;
    const before = seen.current;
    seen.current = round;
    if (before !== null && before !== round) latest.current();
  }, [round]);
}

// The plain line a screen that counts pictures shows while the look runs.
export const lookingLine = 'Looking for the picture files · the picture counts are read again when that ends.';
