// The Library's wall on a museum-sized library, in Chromium against the test host and the beside
// server: the pictures shown right after the small pictures folder or a picture folder changes in
// Settings, without opening the library again, and nothing served any more from a folder the
// settings left; and a search whose count or works come late never showing the works of the search
// before under its count, nor opening one of them.
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page, Route } from 'playwright-core';
import {
  bringInCsv,
  command,
  invoke,
  needBesideServer,
  openBrowser,
  psql,
  startHost,
  testRequest,
  until,
  watchRefusals,
  type Host,
} from './host';

let host: Host;
let browser: Awaited<ReturnType<typeof openBrowser>>;
let page: Page;
let refusals: string[];
let database: string;
let libraryFolder: string;
let pictures: string;

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'mapping_list'];

// 3,000 works with the length of text a museum's export has, each with one of 60 picture files.
const works = 3000;
const pictured = 60;
const artists = [
  'Thomas Gainsborough',
  'Richard Wilson',
  'George Stubbs',
  'Joseph Wright of Derby',
  'Samuel Palmer',
  'Francis Towne',
];
function artistOf(n: number): string {
  if (n % 10 === 0) return 'John Constable';
  if (n % 3 === 1) return 'Joseph Mallord William Turner';
  return artists[n % artists.length]!;
}
const places = ['Penzance Harbour', 'the Stour Valley', 'Hampstead Heath', 'Salisbury Cathedral', 'the Thames at Richmond', 'Dedham Vale'];
const scenes = ['Fishing Boats Returning in a Rising Gale', 'Harvesters Resting at Noon', 'a Rainbow over the Water Meadows', 'Evening Light after a Storm'];
function titleOf(n: number): string {
  return 'View of ' + places[n % places.length] + ', with ' + scenes[n % scenes.length] + ' (study ' + n + ')';
}

const grouped = (n: number) => n.toLocaleString('en-US');
const showing = () => page.locator('.library-screen .showing').textContent();
const grid = () => page.locator('.library-screen .tile-grid');
const tileArtists = () => page.locator('.library-screen .tile .tile-artist').allTextContents();

async function small(colour: string, width: number): Promise<Buffer> {
  const jpeg = await page.evaluate(
    ([fill, w]) => {
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = 160;
      const context = canvas.getContext('2d')!;
      context.fillStyle = fill;
      context.fillRect(0, 0, w, 160);
      return canvas.toDataURL('image/jpeg').split(',')[1]!;
    },
    [colour, width] as const,
  );
  return Buffer.from(jpeg, 'base64');
}

async function served(path: string): Promise<number> {
  return (await fetch(host.url + '/asset/' + encodeURIComponent(path), { headers: { 'X-Token': host.token } })).status;
}

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
  browser = await openBrowser('light');
  // The library is made before the page is open, so no read of the starting page straddles its making.
  libraryFolder = join(host.folder, 'libraries', 'wall');
  const made = await command<{ database: string }>(host, 'library_create', { name: 'Wall Test', folder: libraryFolder });
  database = made.database;
  page = await browser.context.newPage();
  refusals = watchRefusals(page, expectedFailures);
  await page.goto(host.url + '/?token=' + host.token);
  await page.locator('.nav-bar').waitFor();
  await page.locator('.nav-bar h1', { hasText: 'Wall Test test / Library' }).waitFor();

  pictures = join(host.folder, 'museum pictures');
  mkdirSync(join(pictures, 'scans'), { recursive: true });
  for (let n = 1; n <= pictured; n += 1) {
    writeFileSync(join(pictures, 'scans', 'obj-' + n + '.jpg'), await small('hsl(' + n * 6 + ', 55%, 45%)', 200 + n));
  }
  await testRequest(host, '/test/pick', { path: pictures });
  await invoke(page, 'folder_pick', { prompt: 'Choose where the pictures are' });
  await invoke(page, 'settings_set', { patch: { pictures: { roots: [pictures] } } });

  const lines = ['ObjectID,ObjectNumber,Title,DisplayName,Dated,Medium,Dimensions,CreditLine,ImagePath'];
  for (let n = 1; n <= works; n += 1) {
    lines.push(
      [
        String(n),
        'N0' + (1000 + n),
        '"' + titleOf(n) + '"',
        artistOf(n),
        'c. ' + (1780 + (n % 60)),
        'Oil paint on canvas',
        '"support: ' + (600 + (n % 400)) + ' × ' + (900 + (n % 300)) + ' mm; frame: 820 × 1130 × 95 mm"',
        '"Bequeathed by Henry Vaughan, and received into the collection with his drawings, ' + (1850 + (n % 70)) + '"',
        'scans/obj-' + (1 + (n % pictured)) + '.jpg',
      ].join(','),
    );
  }
  const csv = join(host.folder, 'museum export.csv');
  writeFileSync(csv, lines.join('\n') + '\n');
  await bringInCsv(host, page, csv);
  await until(
    async () => psql(database, 'SELECT count(*) FROM art_works WHERE has_picture') === String(works),
    'the pictured works',
    60_000,
  );
  await page.reload();
  await page.locator('.nav-bar').waitFor();
}, 300_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

// The pictures of the tiles that have loaded, by the file each was loaded from.
async function loadedPictures(): Promise<string[]> {
  return page
    .locator('.library-screen .tile img.thumb')
    .evaluateAll((images) =>
      images
        .filter((image) => (image as HTMLImageElement).complete && (image as HTMLImageElement).naturalWidth > 0)
        .map((image) => decodeURIComponent(new URL((image as HTMLImageElement).src).pathname.replace(/^\/asset\//, ''))),
    );
}

async function showLibrary(): Promise<void> {
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await page.getByText('Showing 1 – 28 of ' + grouped(works)).waitFor();
}

async function settingsScreen() {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const screen = page.locator('.settings-screen');
  await screen.getByRole('heading', { name: 'The curator' }).waitFor();
  return screen;
}

const queryOf = (body: unknown) => (body as { filter?: { query?: string } } | null)?.filter?.query;

// Types `query` into the search box with the replies of the command `held` for it kept back until
// the reply of `answered` has come and the page has drawn it; then `meanwhile` looks, a tile is
// clicked, and the replies go on.
async function searchWithHeld(query: string, held: string, answered: string, meanwhile: () => Promise<void>): Promise<void> {
  let release: () => void = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));
  let holding = false;
  // The route is let go before the handler is taken away, so no held reply is answered twice.
  const handled: Promise<void>[] = [];
  const hold = (route: Route) => {
    const going = (async () => {
      if (queryOf(route.request().postDataJSON()) === query) {
        holding = true;
        await released;
      }
      await route.continue();
    })();
    handled.push(going);
    return going;
  };
  await page.route('**/ipc/' + held, hold);
  const came = page.waitForResponse(
    (response) => response.url().endsWith('/ipc/' + answered) && queryOf(response.request().postDataJSON()) === query,
  );
  await page.getByLabel('Search every word of every field').fill(query);
  await came;
  await until(async () => holding, 'the held ' + held);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
  await meanwhile();
  await page.locator('.library-screen .tile .tile-open').first().click({ force: true });
  release();
  await Promise.all(handled);
  await page.unroute('**/ipc/' + held, hold);
}

describe('the Library wall', () => {
  it('shows its pictures from a new small pictures folder at once, and nothing from a folder left', async () => {
    await showLibrary();
    const own = join(libraryFolder, 'thumbs');
    let loaded: string[] = [];
    // The first pictures made, in the library's own folder.
    await until(async () => (loaded = await loadedPictures()).length >= 8, 'the first pictures', 120_000);
    expect(loaded.every((file) => file.startsWith(own + '/'))).toBe(true);

    // Settings → Small pictures → Change… → a folder on another disk, chosen in the picker.
    const elsewhere = join(host.folder, 'small pictures elsewhere');
    mkdirSync(elsewhere, { recursive: true });
    let screen = await settingsScreen();
    const thumbsRow = screen.locator('.settings-row', { hasText: 'Small pictures' });
    await thumbsRow.getByRole('button', { name: 'Change…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Small pictures folder' });
    await testRequest(host, '/test/pick', { path: elsewhere });
    await dialog.getByRole('button', { name: 'Choose…' }).click();
    await expect.poll(() => dialog.getByPlaceholder('No folder chosen yet').inputValue()).toBe(elsewhere);
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await screen.getByText(elsewhere + ' — can live on another disk').waitFor();

    // The same wall, its pictures made in the new folder and loaded from there; none refused.
    await showLibrary();
    await until(async () => (loaded = await loadedPictures()).length >= 8, 'the pictures from the new folder', 120_000);
    expect(loaded.filter((file) => !file.startsWith(elsewhere + '/'))).toEqual([]);
    // The folder the settings left is no longer served, though its files are still there.
    const before = join(own, readdirSync(own).find((name) => name.endsWith('.jpg'))!);
    expect(await served(before)).toBe(404);
    expect(await served(loaded[0]!)).toBe(200);

    // Change… again clears the folder: the library's own is served again, the other no longer.
    screen = await settingsScreen();
    await screen.locator('.settings-row', { hasText: 'Small pictures' }).getByRole('button', { name: 'Change…' }).click();
    await screen.getByText('in the library folder — can live on another disk').waitFor();
    expect(await served(before)).toBe(200);
    expect(await served(loaded[0]!)).toBe(404);

    // A picture folder removed: its files are no longer served.
    const original = join(pictures, 'scans', 'obj-1.jpg');
    expect(await served(original)).toBe(200);
    await screen.getByRole('button', { name: 'Remove ' + pictures }).click();
    await screen.getByText('No picture folder chosen').waitFor();
    expect(await served(original)).toBe(404);

    expect(refusals.filter((text) => text.includes('/asset/'))).toEqual([]);
  });

  it('shows a search’s count only over its own works, and opens nothing of the search before', async () => {
    await showLibrary();
    const countOf = async (query: string) =>
      (await invoke<{ value: { n: number } }>(page, 'catalog_count', { filter: { query }, exact: true })).value.n;
    const searches = { Turner: await countOf('Turner'), Constable: await countOf('Constable'), Gainsborough: await countOf('Gainsborough') };
    expect(new Set(Object.values(searches)).size).toBe(3);
    const settled = async (query: keyof typeof searches) => {
      await page.getByText('Showing 1 – 28 of ' + grouped(searches[query])).waitFor();
      await until(async () => (await tileArtists()).every((artist) => artist.includes(query)), 'the works of ' + query);
      expect(await grid().getAttribute('aria-busy')).not.toBe('true');
    };

    // Every state of the wall the page draws: the count above the works and the works' artists.
    await page.evaluate(() => {
      const seen: { line: string; artists: string[] }[] = [];
      (window as unknown as { __wall: typeof seen }).__wall = seen;
      const screen = document.querySelector('.library-screen')!;
      const look = () =>
        seen.push({
          line: screen.querySelector('.showing')?.textContent ?? '',
          artists: [...screen.querySelectorAll('.tile .tile-artist')].map((node) => node.textContent ?? ''),
        });
      new MutationObserver(look).observe(screen, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const opened: string[] = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/work_record')) opened.push(request.postData() ?? '');
    });

    await page.getByLabel('Search every word of every field').fill('Turner');
    await settled('Turner');

    // The works of a search held back while its count has come: the works and the count of the
    // search before stay, and a click on one of those works opens nothing.
    await searchWithHeld('Constable', 'catalog_page', 'catalog_count', async () => {
      expect(await showing()).toContain('of ' + grouped(searches.Turner));
      expect(await grid().getAttribute('aria-busy')).toBe('true');
      expect((await tileArtists()).every((artist) => artist.includes('Turner'))).toBe(true);
      expect(await page.locator('.library-screen .count-line').count()).toBe(0);
    });
    await settled('Constable');

    // The count held back while the works have come.
    await searchWithHeld('Gainsborough', 'catalog_count', 'catalog_page', async () => {
      expect(await showing()).toContain('of ' + grouped(searches.Constable));
      expect((await tileArtists()).every((artist) => artist.includes('Constable'))).toBe(true);
    });
    await settled('Gainsborough');

    // Never a count over another search's works, and no work opened.
    const wall = await page.evaluate(() => (window as unknown as { __wall: { line: string; artists: string[] }[] }).__wall);
    const byCount = new Map(Object.entries(searches).map(([query, n]) => [grouped(n), query]));
    for (const state of wall) {
      const n = /of ([\d,]+)/.exec(state.line)?.[1];
      const query = n === undefined ? undefined : byCount.get(n);
      if (query !== undefined) expect(state.artists.filter((artist) => !artist.includes(query)), state.line).toEqual([]);
    }
    expect(wall.some((state) => state.line.includes('of ' + grouped(searches.Constable)))).toBe(true);
    expect(opened).toEqual([]);
    await page.locator('.nav-bar h1', { hasText: 'Library' }).waitFor();
    expect(refusals).toEqual([]);
  });
});
