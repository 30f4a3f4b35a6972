import { BrandMark } from './BrandMark';

// Where a screen has nothing to show yet: the mark, a title, a message and one action.
export function EmptyState(props: {
  title: string;
  message: string;
  action: string;
  onAction: () => void;
  compact?: boolean;
}) {
  return (
    <div class={props.compact === true ? 'state-box compact' : 'state-box'} role="status">
      <BrandMark size={32} />
      <h2 class="state-title">{props.title}</h2>
      <p class="state-message">{props.message}</p>
      <button type="button" class="button" onClick={props.onAction}>
        {props.action}
      </button>
    </div>
  );
}

// Where loading failed: the mark, what failed, the sentence, and a button that loads again.
export function ErrorState(props: { title: string; detail?: string; action?: string; onRetry: () => void }) {
  return (
    <div class="state-box" role="alert">
      <BrandMark size={32} />
      <h2 class="state-title">{props.title}</h2>
      {props.detail !== undefined && props.detail !== '' && <p class="state-message">{props.detail}</p>}
      <button type="button" class="button" onClick={props.onRetry}>
        {props.action ?? 'Try again'}
      </button>
    </div>
  );
}
