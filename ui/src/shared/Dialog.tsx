import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { Backdrop } from './Backdrop';

const focusable = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href]';

// A modal dialog labelled by its title: it takes the focus on its first control, keeps Tab and
// Shift+Tab inside itself, closes with Escape or a click on its backdrop, and gives the focus back
// to where it was when it closes. A dialog that asks for it (`keepOnBackdrop`) ignores a click on
// its backdrop.
export function Dialog(props: {
  title: string;
  onClose: () => void;
  class?: string;
  keepOnBackdrop?: boolean;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>(focusable)?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        onClose.current();
        return;
      }
      if (event.key !== 'Tab' || box.current === null) return;
      const controls = [...box.current.querySelectorAll<HTMLElement>(focusable)];
      if (controls.length === 0) return;
      const first = controls[0]!;
      const last = controls[controls.length - 1]!;
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      before?.focus?.();
    };
  }, []);
  return (
    <Backdrop onDismiss={props.keepOnBackdrop === true ? () => {} : props.onClose}>
      <div
        ref={box}
        class={'dialog' + (props.class === undefined ? '' : ' ' + props.class)}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
      >
        <h2 class="title-3">{props.title}</h2>
        {props.children}
      </div>
    </Backdrop>
  );
}
