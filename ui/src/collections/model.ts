// Pure rules of the Collections screen and the Add to a collection dialog.

export interface GroupCard {
  group_id: string;
  kind: string;
  slug?: string;
  title: string;
  items: number;
  covers: string[];
  live_on: string[];
}

export interface GroupsPage {
  value: { groups: GroupCard[]; next: string | null };
  elapsed_ms?: number;
}

export interface GroupDetail {
  group_id: string;
  kind: string;
  slug: string;
  title: string;
  blurb: string | null;
  seed_mood: string | null;
  cover_work_ids: string[];
}

export interface GroupWorkCard {
  id: string;
  position: number;
  source_id: string | null;
  title: string | null;
  artist_display?: string | null;
  date_text: string | null;
  has_picture: boolean;
  withdrawn: boolean;
  thumb: string | null;
  image_width_px: number | null;
  image_height_px: number | null;
}

export interface ItemsPage {
  value: { works: GroupWorkCard[]; next: string | null; total: number };
}

export interface Readiness {
  ready: number;
  held: number;
  total: number;
  needImages: number;
}

// Every place a release file can be written for, in the places' order.
export const allPlaces = ['apple_tv', 'website', 'guides', 'mobile_app', 'google_play'] as const;
export type Place = (typeof allPlaces)[number];

// The part of a collection's address made from its title; the id's first hex digits when the title
// leaves nothing.
export function collectionSlug(title: string, groupId: string): string {
  const plain = title
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  const cut = plain.slice(0, 48).replace(/-+$/, '');
  if (cut !== '') return cut;
  const digits = groupId.replace(/[^0-9a-fA-F]/g, '').slice(0, 6).toLowerCase();
  return digits === '' ? 'collection' : 'collection-' + digits;
}

// The name of a place as a list badge writes it.
export function liveName(entry: string): string {
  switch (entry) {
    case 'apple_tv':
      return 'apple tv';
    case 'mobile_app':
      return 'mobile app';
    case 'google_play':
      return 'Google Play app';
    default:
      return entry;
  }
}

// The readiness of a collection from a preview over every place and the count of its works
// without a picture.
export function readinessOf(preview: { may: number; may_not_total: number }, withoutPicture: number): Readiness {
  return {
    ready: preview.may,
    held: preview.may_not_total,
    total: preview.may + preview.may_not_total,
    needImages: withoutPicture,
  };
}

function shown(work: GroupWorkCard): boolean {
  return work.has_picture && !work.withdrawn;
}

// "Ready for a release file": from the readiness when it is known, else from the works loaded.
export function readyFigure(
  readiness: Readiness | null,
  loaded: readonly GroupWorkCard[],
  total: number,
  allLoaded: boolean,
): string {
  if (loaded.length === 0) return '—';
  const ready = readiness?.ready ?? loaded.filter(shown).length;
  let of: string;
  if (readiness !== null) of = String(readiness.total);
  else if (allLoaded) of = String(total);
  else of = loaded.length + ' read so far';
  const need = readiness?.needImages ?? loaded.filter((work) => !shown(work)).length;
  return ready + ' of ' + of + (need > 0 ? ' · ' + need + ' need images' : '');
}

// The shape of a wall tile: the picture's width over its height, kept between 0.6 and 2.2.
export function tileRatio(width: number | null, height: number | null): number {
  if (width === null || height === null || !(width > 0) || !(height > 0)) return 1.3;
  return Math.min(2.2, Math.max(0.6, width / height));
}

// The loaded works after the one at `from` was moved to `to`, renumbered 1, 2, 3 …
export function moved(works: readonly GroupWorkCard[], from: number, to: number): GroupWorkCard[] {
  const next = [...works];
  const [work] = next.splice(from, 1);
  if (work === undefined) return [...works];
  next.splice(to, 0, work);
  return next.map((item, index) => ({ ...item, position: index + 1 }));
}

// Where a key on a reorder handle moves the work at `index` of `count` loaded works; null when the
// key does not move it.
export function keyTarget(key: string, index: number, count: number): number | null {
  let target: number;
  switch (key) {
    case 'ArrowLeft':
    case 'ArrowUp':
      target = index - 1;
      break;
    case 'ArrowRight':
    case 'ArrowDown':
      target = index + 1;
      break;
    case 'Home':
      target = 0;
      break;
    case 'End':
      target = count - 1;
      break;
    default:
      return null;
  }
  if (target < 0 || target >= count || target === index) return null;
  return target;
}

// The drawer's count: the works found when they fit on its one page, else the count of the
// library's works with a picture (an estimate), never fewer than those shown.
export function drawerCount(shown: number, estimate: number | null, pageSize = 12): number {
  if (shown < pageSize) return shown;
  return Math.max(shown, estimate ?? shown);
}

// A collection made in this workspace and not applied yet: its title and how many works are staged
// for it; null when the workspace holds no such collection.
export function stagedCollection(status: unknown, groupId: string): { title: string; works: number } | null {
  const changes = (status as { changes?: unknown } | null)?.changes;
  if (!Array.isArray(changes)) return null;
  let title: string | null = null;
  let works = 0;
  for (const entry of changes) {
    const change = (entry as { change?: Record<string, unknown> } | null)?.change;
    if (change === undefined || change === null) continue;
    const group = change.group as { group_id?: unknown; title?: unknown } | undefined;
    if (change.op === 'GroupUpsert' && group?.group_id === groupId && typeof group.title === 'string') title = group.title;
    if (change.op === 'GroupSetItems' && change.group_id === groupId && Array.isArray(change.work_ids_in_order)) {
      works = change.work_ids_in_order.length;
    }
  }
  return title === null ? null : { title, works };
}

// A cover chosen or taken off; a fourth choice is ignored.
export function toggledCover(chosen: readonly string[], workId: string): string[] {
  if (chosen.includes(workId)) return chosen.filter((id) => id !== workId);
  if (chosen.length >= 3) return [...chosen];
  return [...chosen, workId];
}

export function newGroupId(): string {
  return crypto.randomUUID();
}
