import { useRef, useState } from 'preact/hooks';
import { grouped } from '../shared/format';
import { pointerPosition, railBubble, railEnds, typedTarget, type Order, type RailKey } from './model';

// The rail spans the whole library whatever the filter; a press jumps to the pointer, a drag only
// moves the position shown until it is released, and the arrow keys move 1,000 works.
export function PositionRail(props: {
  order: Order;
  works: number;
  // The first and the last work of the whole library in this order, once read.
  ends: [RailKey | null, RailKey | null];
  position: number;
  onJump: (position: number) => void;
  typedPosition: string;
  setTypedPosition: (text: string) => void;
}) {
  const [dragging, setDragging] = useState<number | null>(null);
  const track = useRef<HTMLDivElement>(null);
  const shown = dragging ?? props.position;
  const fill = props.works <= 1 ? 0 : Math.min(1, (shown + 1) / props.works);
  const [left, right] = railEnds(props.order, props.works, props.ends[0], props.ends[1]);
  const at = (event: PointerEvent) => {
    const box = track.current!.getBoundingClientRect();
    return pointerPosition(box.width === 0 ? 0 : (event.clientX - box.left) / box.width, props.works);
  };
  const go = () => {
    const target = typedTarget(props.typedPosition, props.works);
    if (target !== null) props.onJump(target);
  };
  return (
    <div class="rail-row">
      <span class="rail-end caption">{left}</span>
      <div
        ref={track}
        class="rail"
        role="slider"
        tabIndex={0}
        aria-label="Position in the collection"
        aria-valuemin={1}
        aria-valuemax={props.works}
        aria-valuenow={shown + 1}
        onPointerDown={(event) => {
          if (props.works === 0) return;
          (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
          const target = at(event);
          setDragging(target);
          props.onJump(target);
        }}
        onPointerMove={(event) => {
          if (dragging !== null) setDragging(at(event));
        }}
        onPointerUp={(event) => {
          if (dragging === null) return;
          const target = at(event);
          setDragging(null);
          props.onJump(target);
        }}
        onKeyDown={(event) => {
          let target: number | null = null;
          if (event.key === 'ArrowRight' || event.key === 'ArrowUp') {
            target = Math.min(Math.max(0, props.works - 1), props.position + 1000);
          } else if (event.key === 'ArrowLeft' || event.key === 'ArrowDown') {
            target = Math.max(0, props.position - 1000);
          }
          if (target !== null) {
            event.preventDefault();
            props.onJump(target);
          }
        }}
      >
        <div class="rail-fill" style={{ width: fill * 100 + '%' }} />
        <span class="rail-handle" style={{ left: fill * 100 + '%' }}>
          ⇔
        </span>
        {dragging !== null && (
          <span class="rail-bubble caption" style={{ left: fill * 100 + '%' }}>
            {railBubble(dragging, props.works)}
          </span>
        )}
      </div>
      <span class="rail-end caption">{right}</span>
      <div class="rail-go">
        <input
          type="text"
          aria-label="Position"
          value={props.typedPosition}
          onInput={(event) => props.setTypedPosition((event.currentTarget as HTMLInputElement).value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') go();
          }}
        />
        <button type="button" class="button secondary" onClick={go}>
          Go
        </button>
        <span class="caption muted">{'of ' + grouped(props.works)}</span>
      </div>
    </div>
  );
}
