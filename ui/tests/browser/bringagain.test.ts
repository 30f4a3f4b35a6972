// A museum's nightly export brought in again through the page: every row has a column no mapping
// reads changed, and some titles changed. The review counts only the changed titles as written;
// the apply writes exactly those (History's figure, the archive's events) while the library stays
// readable, and its undo takes back only them. TC_ROAD_WORKS sets the size (2,000 in the suite;
// 20,000 and more by hand, as in docs/building.md).
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { command, invoke, needBesideServer, openApply, openBrowser, openFrame, psql, readWholeCsv, startHost, until, writeMuseumExport, type Host } from './host';

let host: Host | undefined;

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'work_hidden', 'mapping_list', 'picture_folders'];

const works = Number(process.env.TC_ROAD_WORKS ?? '2000');
const changedTitles = Math.min(50, Math.floor(works / 10));
const long = works >= 5000;

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

const grouped = (n: number) => n.toLocaleString('en-US');

// The file read with the built-in mapping until its review is shown.
async function readWhole(page: Page, csv: string): Promise<void> {
  await readWholeCsv(host!, page, csv, works, long ? 1_800_000 : 150_000);
  await page.getByRole('heading', { name: 'Review before anything is written' }).first().waitFor();
}

// A figure of the review, as the page shows it.
async function figure(page: Page, label: string): Promise<number> {
  const value = page.locator('dl[aria-label="Values"] div', { has: page.locator('dt', { hasText: new RegExp('^' + label + '$') }) }).locator('dd');
  return Number((await value.first().textContent())!.replaceAll(',', ''));
}

async function apply(page: Page, word: string): Promise<void> {
  await (await openApply(page, word)).waitFor({ state: 'detached', timeout: long ? 1_800_000 : 150_000 });
  await page.getByRole('heading', { name: 'Brought in', exact: true }).waitFor();
}

const timings: [string, number][] = [];
async function timed<T>(what: string, step: () => Promise<T>): Promise<T> {
  const started = performance.now();
  const result = await step();
  timings.push([what, performance.now() - started]);
  return result;
}

describe('the same export brought in again', () => {
  it('writes only the values its review counted, History and the archive agree, and the undo takes back only those', async () => {
    const browser = await openBrowser('light');
    try {
      // The library is made before the page is open, so no read of the starting page straddles its making.
      const name = 'Nightly';
      const library = await command<{ database: string }>(host!, 'library_create', {
        name,
        folder: join(host!.folder, 'libraries', 'nightly'),
      });
      const db = library.database;
      const { page, refusals } = await openFrame(browser.context, host!, expectedFailures);
      const first = join(host!.folder, 'export-night-1.csv');
      writeMuseumExport(first, works, 1, () => false);
      await timed('first bring-in read', () => readWhole(page, first));
      await timed('first bring-in applied', () => apply(page, name));
      expect(psql(db, 'SELECT count(*) FROM art_works')).toBe(String(works));
      const titlesBefore = psql(db, 'SELECT md5(string_agg(title, \'|\' ORDER BY source_id)) FROM art_works');
      const eventsBefore = Number(psql(db, 'SELECT count(*) FROM archive_events'));
      // The next file is brought in from the screen that shows the one just brought in.
      await page.getByRole('button', { name: 'Bring in another file…' }).click();
      // The setup, whose heading names the mapping once the file just brought in is read again.
      await page.getByRole('region', { name: '1 · Where the data lives' }).waitFor();

      // The next night: every remark differs, and some works were retitled.
      const retitled = (n: number) => n % Math.floor(works / changedTitles) === 0 && n / Math.floor(works / changedTitles) <= changedTitles;
      const second = join(host!.folder, 'export-night-2.csv');
      writeMuseumExport(second, works, 2, retitled);
      await timed('second bring-in read', () => readWhole(page, second));
      const written = await figure(page, 'Values written');
      const asTheyAre = await figure(page, 'Values already as they are');
      expect(written).toBe(changedTitles);
      expect(asTheyAre).toBeGreaterThan(works * 7);
      await page.getByText(grouped(changedTitles) + ' works changed and ' + grouped(works - changedTitles) + ' left as they are').first().waitFor();

      // The library stays readable while the apply writes: its count is asked again and again.
      let reading = true;
      const reads: number[] = [];
      const reader = (async () => {
        while (reading) {
          const started = performance.now();
          await invoke(page, 'catalog_count', { filter: {}, exact: true });
          reads.push(performance.now() - started);
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      })();
      try {
        await timed('second bring-in applied', () => apply(page, name));
      } finally {
        reading = false;
        await reader;
      }

      const events = Number(psql(db, 'SELECT count(*) FROM archive_events')) - eventsBefore;
      expect(events).toBe(changedTitles);
      await page.getByRole('button', { name: 'History', exact: true }).first().click();
      const table = page.getByRole('table', { name: 'Changes' });
      const applied = table.getByRole('row', { name: /Change applied/ }).first();
      await applied.getByRole('cell', { name: grouped(changedTitles) + ' facts written', exact: true }).waitFor();
      expect(psql(db, "SELECT count(*) FROM art_works WHERE title LIKE '%(retitled after cleaning)'")).toBe(String(changedTitles));

      // Its undo puts back the old titles and nothing else.
      await timed('second bring-in undone', async () => {
        await applied.getByRole('button', { name: 'Undo' }).click();
        await table.locator('.badge', { hasText: 'undone' }).waitFor({ timeout: long ? 600_000 : 150_000 });
      });
      await until(
        async () => psql(db, 'SELECT md5(string_agg(title, \'|\' ORDER BY source_id)) FROM art_works') === titlesBefore,
        'the titles as before',
      );
      expect(psql(db, 'SELECT count(*) FROM art_works')).toBe(String(works));
      expect(refusals).toEqual([]);

      reads.sort((a, b) => a - b);
      const at = (share: number) => Math.round(reads[Math.min(reads.length - 1, Math.floor(reads.length * share))] ?? 0);
      console.log(
        grouped(works) + ' works, ' + grouped(written) + ' values written, ' + grouped(asTheyAre) + ' as they are, ' + grouped(events) + ' events; ' +
          timings.map(([what, ms]) => what + ' ' + (ms / 1000).toFixed(1) + ' s').join(', ') +
          '; catalog_count during the apply: ' + reads.length + ' reads, median ' + at(0.5) + ' ms, slowest ' + at(1) + ' ms',
      );
    } finally {
      await browser.close();
    }
  }, 3_600_000);
});
