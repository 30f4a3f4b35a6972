// A museum's export brought in, then another library opened and this one again at once. The next
// night's changed export read whole and left waiting for review: the curator goes to History,
// to another library, reloads the page and starts the program again, and each time finds the same
// review waiting on Bring in, with its changed titles counted; applying it then writes them.
// TC_ROAD_WORKS sets the size (400 works with 6 retitled in the suite; a museum's 60,000 and more
// with 50 retitled by hand, which prints how long each road took).
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  bringInCsv,
  invoke,
  needBesideServer,
  openApply,
  openBrowser,
  openFrame,
  psql,
  readWholeCsv,
  startHost,
  writeMuseumExport,
  type Host,
} from './host';

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'work_hidden', 'mapping_list', 'picture_folders'];

const works = Number(process.env.TC_ROAD_WORKS ?? '400');
const long = works >= 5000;
const changed = long ? 50 : 6;
const step = Math.floor(works / changed);
const retitled = (n: number) => n % step === 0 && n / step <= changed;
const wait = { timeout: long ? 1_800_000 : 30_000 };
const timings: [string, number][] = [];
async function timed(what: string, road: () => Promise<void>): Promise<void> {
  const started = performance.now();
  await road();
  timings.push([what, performance.now() - started]);
}
const name = 'Harbour';
const other = 'Other shelf';

let first: Host | undefined;
let again: Host | undefined;

afterAll(async () => {
  await first?.stop();
  await again?.stop();
});

const nav = (page: Page, screen: string) =>
  page.locator('.sidebar-buttons').getByRole('button', { name: screen, exact: true });

// The review of the waiting bring-in, as the Bring in screen shows it.
async function reviewWaits(page: Page): Promise<void> {
  await page.getByRole('heading', { name: 'Review before anything is written' }).first().waitFor(wait);
  await page.getByText('ready — waiting for your review').waitFor(wait);
  await page.getByText('This bring-in is waiting for your review.').waitFor(wait);
  await page
    .getByText(changed + ' works changed and ' + (works - changed).toLocaleString('en-US') + ' left as they are')
    .first()
    .waitFor(wait);
  expect(await page.getByRole('heading', { name: 'No file to bring in yet' }).count()).toBe(0);
}

async function switchTo(page: Page, library: string, within = wait): Promise<void> {
  const panel = page.locator('nav.sidebar').getByRole('region', { name: 'Libraries' });
  if ((await panel.count()) === 0) await page.getByRole('button', { name: 'Libraries', exact: true }).click();
  await panel.locator('.switcher-row', { hasText: library }).click();
  await page.locator('.nav-bar h1', { hasText: library }).waitFor(within);
}

describe('a bring-in waiting for review', () => {
  it('is found again on Bring in after History, a switch, a reload and a restart, and its apply writes the changed titles', async () => {
    needBesideServer();
    first = await startHost({ restartable: true });
    const browser = await openBrowser('dark');
    try {
      let { page, refusals } = await openFrame(browser.context, first, expectedFailures);
      await invoke(page, 'library_create', { name: other, folder: join(first.folder, 'libraries', 'other') });
      const made = await invoke<{ database: string }>(page, 'library_create', {
        name,
        folder: join(first.folder, 'libraries', 'harbour'),
      });
      await page.reload();
      await page.locator('.nav-bar h1', { hasText: name }).waitFor();
      const night1 = join(first.folder, 'export-night-1.csv');
      writeMuseumExport(night1, works, 1, () => false);
      await timed('first export brought in through commands', () => bringInCsv(first!, page, night1, wait.timeout));
      // Another library and back right after that apply, while the library's own upkeep after it runs:
      // the opening does not wait for that upkeep, and nothing on the page fails.
      await timed('another library and back right after the first apply', async () => {
        await switchTo(page, other, { timeout: 120_000 });
        await switchTo(page, name, { timeout: 120_000 });
        await page.locator('.nav-bar .nav-meta', { hasText: works.toLocaleString('en-US') + ' works' }).waitFor();
      });
      expect(await page.getByRole('alert').allTextContents()).toEqual([]);

      // The next night's export, read whole through the page and left waiting.
      const night2 = join(first.folder, 'export-night-2.csv');
      writeMuseumExport(night2, works, 2, retitled);
      await timed('changed export read to its review', async () => {
        await readWholeCsv(first!, page, night2, works, long ? 1_800_000 : 150_000);
        await reviewWaits(page);
      });

      // To History, which says it waits and leads back to it.
      await timed('History and back', async () => {
        await nav(page, 'History').click();
        const note = page.getByRole('status').filter({ hasText: 'A bring-in is waiting for your review' });
        await note.waitFor(wait);
        await note.getByRole('button', { name: 'Review it in Bring in' }).click();
        await reviewWaits(page);
      });

      // To another library, whose Bring in has nothing waiting, and back.
      await timed('another library and back', async () => {
        await switchTo(page, other);
        await nav(page, 'Bring in').click();
        await page.getByRole('heading', { name: 'No file to bring in yet' }).waitFor(wait);
        await switchTo(page, name);
        await reviewWaits(page);
      });

      // The page loaded again.
      await timed('page loaded again', async () => {
        await page.reload();
        await reviewWaits(page);
      });
      expect(refusals).toEqual([]);

      // The program started again.
      await page.close();
      await first.stop();
      again = await startHost({ again: first.folder });
      first = undefined;
      ({ page, refusals } = await openFrame(browser.context, again, expectedFailures));
      await timed('program started again', async () => {
        await page.locator('.nav-bar h1', { hasText: name }).waitFor(wait);
        await nav(page, 'Bring in').click();
        await reviewWaits(page);
      });

      // Applied: the new titles are written, and the next file can be brought in.
      await timed('applied', async () => {
        await (await openApply(page, name)).waitFor({ state: 'detached', timeout: long ? 1_800_000 : 150_000 });
        await page.getByRole('heading', { name: 'Brought in', exact: true }).waitFor();
      });
      expect(psql(made.database, "SELECT count(*) FROM art_works WHERE title LIKE '%(retitled after cleaning)'")).toBe(
        String(changed),
      );
      await page.getByRole('button', { name: 'Bring in another file…' }).click();
      await page.getByRole('heading', { name: 'No file to bring in yet' }).waitFor(wait);
      expect(refusals).toEqual([]);
      if (long) {
        console.log(
          works.toLocaleString('en-US') + ' works, ' + changed + ' retitled: ' +
            timings.map(([what, ms]) => what + ' ' + (ms / 1000).toFixed(1) + ' s').join(', '),
        );
      }
    } finally {
      await browser.close();
    }
  }, long ? 7_200_000 : 600_000);
});
