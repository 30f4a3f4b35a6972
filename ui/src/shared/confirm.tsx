import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { call } from '../client/client';
import { useLoad } from './load';

// The word typed to confirm an apply: the open library's name, read once when the element opens;
// "apply" while the answer is outstanding, when the call fails or when the name is blank.
export function useConfirmationWord(): string {
  const [word, setWord] = useState('apply');
  useLoad(() => call<{ info?: { name?: unknown } } | null>('library_status'), [], {
    onAnswer: (status) => {
      const name = status?.info?.name;
      if (typeof name === 'string' && name.trim() !== '') setWord(name.trim());
    },
  });
  return word;
}

export function confirmationMatches(typed: string, word: string): boolean {
  const expected = word.trim().toLowerCase();
  return expected !== '' && typed.trim().toLowerCase() === expected;
}

// The field beside an apply button. The dialog keeps the typed text and decides on every render
// whether it matches the word, so a word that changes after typing (the library's name arriving
// after "apply") is judged anew. A dialog that opens anew starts with an empty text.
export function TypedConfirmation(props: {
  word: string;
  typed: string;
  onTyped: (typed: string) => void;
  label?: ComponentChildren;
  size?: number;
  disabled?: boolean;
}) {
  return (
    <label class="confirm-field">
      <span>{props.label ?? 'Type ' + props.word + ' to apply'}</span>
      <input
        type="text"
        value={props.typed}
        size={props.size}
        disabled={props.disabled}
        autoComplete="off"
        autoCorrect="off"
        spellcheck={false}
        onInput={(event) => props.onTyped((event.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}

// The label with the word in bold, as the review cards write it.
export function boldWordLabel(word: string): ComponentChildren {
  return (
    <>
      {'Type '}
      <b>{word}</b>
      {' to apply'}
    </>
  );
}
