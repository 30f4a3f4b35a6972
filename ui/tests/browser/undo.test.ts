// A curator brings 20,000 works in through the page and watches the apply under way, with the time
// it has taken, while the library's writer is held; the header follows the apply and the undo made
// from History; the undo's own row offers no Undo; a discard asks first; and the same file, brought
// in again after its undo, comes in whole.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import {
  holdLock as hold,
  invoke,
  needBesideServer,
  openApply,
  openBrowser,
  openFrame,
  psql,
  readWholeCsv,
  shoot,
  startHost,
  type Host,
} from './host';

let host: Host | undefined;

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'work_hidden', 'mapping_list', 'picture_folders'];

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

// The writer's own lock: an apply or an undo waits for it, nothing else the page does.
const holdWriter = (database: string) =>
  hold(database, 'SELECT pg_advisory_xact_lock(7106060)', 'the writer lock of the library');

const header = (page: Page, works: string) => page.locator('.nav-meta', { hasText: ' library · ' + works + ' · ' });

describe('a long bring-in and its undo', () => {
  it('shows a 20,000-work apply under way and every figure after it and after its undo', async () => {
    const browser = await openBrowser('light');
    try {
      const { page, refusals } = await openFrame(browser.context, host!, expectedFailures);
      const name = 'Long Undo';
      const library = await invoke<{ database: string }>(page, 'library_create', {
        name,
        folder: join(host!.folder, 'libraries', 'long-undo'),
      });
      await page.reload();
      await header(page, '0 works').waitFor();
      const csv = join(host!.folder, 'twenty-thousand.csv');
      const lines = ['ObjectID,Title,DisplayName,Dated,ImagePath'];
      for (let n = 1; n <= 20_000; n += 1) lines.push(n + ',Study ' + n + ',Unknown maker,' + (1800 + (n % 100)) + ',');
      mkdirSync(host!.folder, { recursive: true });
      writeFileSync(csv, lines.join('\n') + '\n');

      await readWholeCsv(host!, page, csv, 20_000);

      // A discard asks first, naming what would go; keeping it changes nothing.
      await page.getByRole('button', { name: 'Discard', exact: true }).click();
      const asking = page.getByRole('alertdialog', { name: 'Discard this intake' });
      await asking
        .getByText(/^Discard this intake\? The 20,000 records waiting in this set go, with [\d,]+ facts they would write\./)
        .waitFor();
      await asking.getByRole('button', { name: 'Keep it' }).click();
      await asking.waitFor({ state: 'detached' });
      expect(psql(library.database, 'SELECT state FROM trezzolane_workspace.staged_sets')).toBe('ready');

      // The apply waits for the writer: the dialog says it is under way and counts the time.
      let release = await holdWriter(library.database);
      let dialog: Locator | undefined;
      try {
        dialog = await openApply(page, name);
        const underWay = dialog.getByRole('status').filter({ hasText: 'Applying 20,000 records…' });
        await underWay.waitFor();
        await underWay.getByText(/^0:0[2-9] so far\./).waitFor();
        await shoot(page, 'undo-apply-under-way');
      } finally {
        release();
      }
      await dialog!.waitFor({ state: 'detached', timeout: 150_000 });
      await page.getByRole('heading', { name: 'Brought in', exact: true }).waitFor();
      await header(page, '20,000 works').waitFor();

      // History lists the apply with its Undo.
      await page.getByRole('button', { name: 'History', exact: true }).first().click();
      const table = page.getByRole('table', { name: 'Changes' });
      const applied = table.getByRole('row', { name: /Change applied/ }).first();
      await applied.getByRole('button', { name: 'Undo' }).waitFor();

      // The undo, held at the writer too, shows that it is under way; then the header follows.
      release = await holdWriter(library.database);
      try {
        await applied.getByRole('button', { name: 'Undo' }).click();
        const underWay = page.getByRole('status').filter({ hasText: 'Undoing the change…' });
        await underWay.getByText(/^0:0[2-9] so far\./).waitFor();
      } finally {
        release();
      }
      await table.locator('.badge', { hasText: 'undone' }).waitFor({ timeout: 150_000 });
      await header(page, '0 works').waitFor();
      const undoRow = table.getByRole('row', { name: /Undo of “/ });
      await undoRow.waitFor();
      expect(await undoRow.getByRole('button', { name: 'Undo' }).count()).toBe(0);
      expect(await table.getByRole('button', { name: 'Undo' }).count()).toBe(0);

      // The same file again: every record comes in, and the library holds the 20,000 works again.
      await readWholeCsv(host!, page, csv, 20_000);
      await page.getByRole('heading', { name: 'Review before anything is written' }).first().waitFor();
      // The library has just lost 20,000 works and their facts; on a machine busy with other work this
      // apply may take longer than the first.
      await (await openApply(page, name)).waitFor({ state: 'detached', timeout: 420_000 });
      await page.getByRole('heading', { name: 'Brought in', exact: true }).waitFor();
      await header(page, '20,000 works').waitFor();
      expect(psql(library.database, 'SELECT count(*) FROM art_works')).toBe('20000');
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }
  }, 900_000);
});
