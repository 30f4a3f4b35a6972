// What the page receives about libraries.
export interface LibraryInfo {
  id: string;
  name: string;
  label?: string | null;
  database?: string;
  folder?: string;
  created_at?: string;
}

export interface LibraryList {
  current: string | null;
  libraries: LibraryInfo[];
}

export interface LibraryStatus {
  info: { id?: string; name: string; label?: string | null };
  works: number;
  size_on_disk_bytes: number;
}

export interface AppConfig {
  connected?: boolean;
  connectError?: string | null;
}

// The program's words while the current library still opens, and when no library is open: what
// the state is, not what went wrong.
const openingText = 'The library is opening.';
const noLibraryText = 'No library is open. Open or create one first.';

// While the library opens: what the opening waits for, when the program says it waits for another
// connection ("It waits for …"), else null.
export function openingWait(config: AppConfig | null): string | null {
  const text = config?.connectError;
  if (typeof text !== 'string' || !text.startsWith(openingText + ' ')) return null;
  return text.slice(openingText.length + 1);
}

// Why no library is open, when the last opening failed (the library waited for too long, a library
// of a newer version): the connection's error sentence, else null.
export function openingFailure(config: AppConfig | null): string | null {
  const text = config?.connectError;
  if (config?.connected === true || typeof text !== 'string' || text === '') return null;
  if (text === noLibraryText || text.startsWith(openingText)) return null;
  return text;
}

export function currentLibraryId(list: unknown): string | null {
  const current = (list as { current?: unknown } | null)?.current;
  return typeof current === 'string' ? current : null;
}

// Only these labels are shown beside a library's name.
export function shownLabel(label: string | null | undefined): string | null {
  return label === 'test' || label === 'sample' ? label : null;
}
