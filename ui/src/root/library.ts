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
  info: { name: string; label?: string | null };
  works: number;
  size_on_disk_bytes: number;
}

export interface AppConfig {
  connected?: boolean;
  connectError?: string | null;
}

export function currentLibraryId(list: unknown): string | null {
  const current = (list as { current?: unknown } | null)?.current;
  return typeof current === 'string' ? current : null;
}

// Only these labels are shown beside a library's name.
export function shownLabel(label: string | null | undefined): string | null {
  return label === 'test' || label === 'sample' ? label : null;
}
