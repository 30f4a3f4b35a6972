// Pure rules of the Release files screen: the places, what each can write, and how the live
// release files are shown.
import { allPlaces, type Place, type Readiness } from '../collections/model';
import { countWithNoun, noun } from '../shared/format';

export { allPlaces, type Place };

export const placeText: Record<Place, string> = {
  apple_tv: 'Apple TV app',
  website: 'Website',
  guides: 'Guides',
  mobile_app: 'Mobile app',
  google_play: 'Google Play app',
};

export const placeTile: Record<Place, string> = {
  apple_tv: 'Apple TV app',
  website: 'Museum website',
  guides: 'Guides',
  mobile_app: 'Mobile app',
  google_play: 'Google Play app',
};

export function isPlace(value: unknown): value is Place {
  return typeof value === 'string' && (allPlaces as readonly string[]).includes(value);
}

export interface PlaceState {
  place: Place;
  total: number;
  sendable: number;
  needImages: number;
  ready: boolean;
  unknown: boolean;
}

// Every place needs pictures, so each one's figures come from the collection's readiness.
export function placeState(place: Place, readiness: Readiness | null): PlaceState {
  if (readiness === null) return { place, total: 0, sendable: 0, needImages: 0, ready: false, unknown: true };
  return {
    place,
    total: readiness.total,
    sendable: readiness.ready,
    needImages: readiness.needImages,
    ready: readiness.ready > 0 && readiness.needImages === 0,
    unknown: false,
  };
}

export function placeStatus(state: PlaceState): string {
  if (state.unknown) return 'Counts unknown';
  if (state.total === 0) return 'Nothing to write';
  if (state.ready) return '● Ready · ' + state.sendable + ' of ' + state.total;
  if (state.needImages === 0 && state.sendable === 0) return '● None may be included · ' + state.total + ' held';
  return '● ' + state.needImages + ' need images';
}

// The chosen places in the places' order.
export function inPlaceOrder(places: readonly Place[]): Place[] {
  return allPlaces.filter((place) => places.includes(place));
}

export function writeLabel(writable: readonly Place[]): string {
  const ordered = inPlaceOrder(writable);
  if (ordered.length === 0) return 'Nothing ready to write';
  const first = placeText[ordered[0]!];
  if (ordered.length === 1) return 'Write release file for ' + first;
  if (ordered.length === 2) return 'Write release files for ' + first + ' and ' + placeText[ordered[1]!];
  return 'Write release files for ' + first + ' and ' + (ordered.length - 1) + ' more';
}

// The line under the places: which chosen places are held and why, then what can happen next.
export function holdLine(states: readonly PlaceState[], chosen: readonly Place[], hasCollection: boolean): string {
  const held = states.filter((state) => chosen.includes(state.place) && !state.ready && !state.unknown && state.total > 0);
  const writable = states.some((state) => chosen.includes(state.place) && state.ready);
  let line = '';
  if (held.length > 0) {
    const need = Math.max(...held.map((state) => state.needImages));
    line +=
      held.map((state) => placeText[state.place]).join(', ') +
      ' ' +
      (held.length === 1 ? 'is' : 'are') +
      ' held: ' +
      countWithNoun(need, 'work') +
      ' ' +
      noun(need, 'has', 'have') +
      ' no image yet. ';
  }
  if (writable) return line + 'One change, reviewed with the others before any file is written.';
  if (hasCollection) return line + 'No file can be written until those works have images.';
  return line + 'Choose a collection to see where it can go.';
}

// A live release's time, "12 Dec 2026, 14:05" in British English form; anything else unchanged.
export function releaseTime(text: string): string {
  if (!/^\d{4}-\d{2}-\d{2}/.test(text)) return text;
  let iso = text.replace(' ', 'T');
  if (/[+-]\d{2}$/.test(iso)) iso += ':00';
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return text;
  return at.toLocaleString('en-GB', {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

// Who wrote a release, as a person: "user:Ana Lima" is Ana Lima, "curator:" is Curator.
export function writerShown(sentBy: string): string {
  const colon = sentBy.indexOf(':');
  if (colon < 0) return sentBy === '' ? '—' : sentBy;
  const rest = sentBy.slice(colon + 1);
  const second = rest.indexOf(':');
  const person = (second < 0 ? rest : rest.slice(0, second)).trim();
  if (person !== '') return person;
  const before = sentBy.slice(0, colon);
  if (before === '') return '—';
  return before.charAt(0).toUpperCase() + before.slice(1);
}

// The places a withdrawal may end, in the places' order: those where the collection is live among
// the rows read. The curator names one when there are several; none is chosen for them.
export function withdrawablePlaces(livePlaces: readonly string[]): Place[] {
  return allPlaces.filter((place) => livePlaces.includes(place));
}

// A held work as its row shows it: a title that carries its artist after a line break gives both;
// else the artist the catalogue holds, "—" when none.
export function splitHeldTitle(title: string, artist?: string | null): { work: string; artist: string } {
  const at = title.indexOf('\n');
  if (at >= 0) return { work: title.slice(0, at), artist: title.slice(at + 1) };
  return { work: title, artist: typeof artist === 'string' && artist.trim() !== '' ? artist : '—' };
}
