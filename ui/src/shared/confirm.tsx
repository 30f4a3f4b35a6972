import { useEffect, useState } from 'preact/hooks';
import { call } from '../client/client';

// The word typed to confirm an apply: the open library's name, read once when the element opens;
// "apply" while the answer is outstanding, when the call fails or when the name is blank.
export function useConfirmationWord(): string {
  const [word, setWord] = useState('apply');
  useEffect(() => {
    let live = true;
    call<{ info?: { name?: unknown } } | null>('library_status')
      .then((status) => {
        const name = status?.info?.name;
        if (live && typeof name === 'string' && name.trim() !== '') setWord(name.trim());
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  return word;
}

export function confirmationMatches(typed: string, word: string): boolean {
  const expected = word.trim().toLowerCase();
  return expected !== '' && typed.trim().toLowerCase() === expected;
}

// The field beside an apply button; the button stays disabled until the word is typed. A dialog
// that opens anew mounts a new field, which starts empty.
export function TypedConfirmation(props: {
  word: string;
  label?: string;
  onMatch: (matches: boolean) => void;
}) {
  const [typed, setTyped] = useState('');
  return (
    <label class="confirm-field">
      <span>{props.label ?? 'Type ' + props.word + ' to apply'}</span>
      <input
        type="text"
        value={typed}
        autoComplete="off"
        spellcheck={false}
        onInput={(event) => {
          const value = (event.currentTarget as HTMLInputElement).value;
          setTyped(value);
          props.onMatch(confirmationMatches(value, props.word));
        }}
      />
    </label>
  );
}
