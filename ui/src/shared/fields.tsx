// Small pieces every form of the page repeats: a labelled text field and an error line.
export function TextField(props: {
  label: string;
  value: string;
  onValue: (value: string) => void;
  placeholder?: string;
  noCompletion?: boolean;
}) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        type="text"
        value={props.value}
        placeholder={props.placeholder}
        autoComplete={props.noCompletion === true ? 'off' : undefined}
        onInput={(event) => props.onValue((event.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}

// The error of a form or screen, as an alert, when there is one.
export function AlertLine({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <div class="alert" role="alert">
      {text}
    </div>
  );
}

// A failure that can be tried again: the sentence as an alert, with its "Try again".
export function RetryAlert({ text, onRetry }: { text: string; onRetry: () => void }) {
  return (
    <div class="alert" role="alert">
      {text}{' '}
      <button type="button" class="button secondary" onClick={onRetry}>
        Try again
      </button>
    </div>
  );
}
