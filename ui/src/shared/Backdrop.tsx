import type { ComponentChildren } from 'preact';

// Every modal dialog sits on this backdrop. Only a click (or, where the dialog asks for it, a mouse
// press) whose target is the backdrop itself dismisses the dialog, as its Cancel would.
export function Backdrop(props: { onDismiss: () => void; onPress?: boolean; children: ComponentChildren }) {
  const dismissIfOwn = (event: MouseEvent) => {
    if (event.target === event.currentTarget) props.onDismiss();
  };
  return (
    <div
      class="backdrop"
      onClick={props.onPress === true ? undefined : dismissIfOwn}
      onMouseDown={props.onPress === true ? dismissIfOwn : undefined}
    >
      {props.children}
    </div>
  );
}
