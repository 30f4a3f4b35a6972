// A new curator's first session, in Chromium against the test host and the beside server: the
// library made from the New library dialog, a bring-in made through commands, then browsing,
// searching, a work, a correction and its apply from the Review & add bar.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  bringInCsv,
  firstWorks,
  invoke,
  openBrowser,
  needBesideServer,
  runAsWriter,
  shoot,
  startHost,
  testRequest,
  until,
  usePictureFolder,
  watchRefusals,
  type Host,
} from './host';

let host: Host;

// Failed answers a page of this build is expected to see: the walk-through question, and the
// commands the program does not answer yet.
const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'work_hidden'];

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

// What the picture scan would record for a work: where its picture lies, and that it has one. Done as a writer of the
// collection would, since the scan is not a command of this build.
function markPictured(database: string, sourceIds: string[]): void {
  runAsWriter(
    database,
    "UPDATE art_works SET has_picture = true, picture_path = source_id || '.jpg' WHERE source_id IN (" +
      sourceIds.map((id) => "'" + id + "'").join(', ') +
      ')',
  );
}

// A bring-in through commands of a small CSV file.
async function bringIn(page: Page, name: string): Promise<void> {
  const csv = join(host.folder, name);
  writeFileSync(
    csv,
    'ObjectID,Title,DisplayName,Dated,ImagePath\n' +
      '1,Sunflowers,Vincent van Gogh,1888,sunflowers.jpg\n' +
      '2,The Starry Night,Vincent van Gogh,1889,starry.jpg\n' +
      '3,Water Lilies,Claude Monet,c. 1915,\n',
  );
  await bringInCsv(host, page, csv);
}

describe('a new curator', () => {
  it('makes a library, brings works in, finds one, corrects it and applies the correction', async () => {
    const browser = await openBrowser('dark');
    try {
      const page = await browser.context.newPage();
      // Collections is drawn while the library gate asks whether a library is open, so its first
      // reads fail when none is.
      const refusals = watchRefusals(page, [...expectedFailures, 'mapping_list', 'groups_count', 'groups_page']);
      await page.goto(host.url + '/?token=' + host.token);

      // No library yet: the gated screens say so, the switcher only explains, the Library offers.
      await page.getByRole('button', { name: 'Collections' }).click();
      await page.getByText('No library open').waitFor();
      await page.getByRole('button', { name: 'Libraries' }).click();
      const switcher = page.getByRole('region', { name: 'Libraries' });
      await switcher.getByText('A library is one database beside one folder of pictures').waitFor();
      expect(await switcher.getByText('＋ New library…').count()).toBe(0);
      await page.getByRole('button', { name: 'Libraries' }).click();
      await page.getByRole('button', { name: 'Library', exact: true }).click();
      await page.getByText('Open a library to begin').waitFor();
      await shoot(page, 'library-none-dark');
      // Below 900 points the sidebar is a bar of labelled buttons, without the brand.
      await page.setViewportSize({ width: 800, height: 860 });
      expect(await page.locator('.nav-label', { hasText: 'Bring in' }).isVisible()).toBe(true);
      expect(await page.locator('.sidebar-brand').isVisible()).toBe(false);
      await page.setViewportSize({ width: 1360, height: 860 });
      expect(await page.locator('.nav-label', { hasText: 'Bring in' }).isVisible()).toBe(false);

      // The New library dialog refuses a blank name and a missing folder before it calls anything.
      await page.getByRole('button', { name: 'Create a new library…' }).click();
      const dialog = page.getByRole('dialog', { name: 'New library' });
      await dialog.getByLabel('Name').fill('   ');
      await dialog.getByRole('button', { name: 'Continue' }).click();
      await dialog.getByRole('alert').getByText('Give the library a name.').waitFor();
      await dialog.getByLabel('Name').fill('Screens Test');
      await dialog.getByLabel('Name').press('Enter');
      await dialog
        .getByRole('alert')
        .getByText('Choose the folder on this computer where the library lives, with the Choose… button.')
        .waitFor();
      const folder = join(host.folder, 'libraries', 'screens');
      mkdirSync(folder, { recursive: true });
      await testRequest(host, '/test/pick', { path: folder });
      await dialog.getByRole('button', { name: 'Choose…' }).click();
      await until(async () => (await dialog.getByPlaceholder('No folder chosen yet').inputValue()) !== '', 'the folder');
      await shoot(page, 'new-library-dark');
      await dialog.getByRole('button', { name: 'Continue' }).click();
      await dialog.waitFor({ state: 'detached' });

      // The empty Library of the new library; the navigation bar and the switcher know it.
      await page.getByRole('heading', { name: 'All works' }).waitFor();
      await page.locator('.nav-bar h1', { hasText: 'Screens Test sample / Library' }).waitFor();
      await page.getByText('Showing 0 – 0 of 0').waitFor();
      await page.getByRole('button', { name: 'Libraries' }).click();
      await switcher.locator('.badge.outlined', { hasText: 'sample' }).waitFor();
      await switcher.getByText('0 works · open now').waitFor();
      await page.getByRole('button', { name: 'Libraries' }).click();
      await shoot(page, 'library-empty-dark');

      // A bring-in through commands, with the picture files the works are marked with below.
      await usePictureFolder(host, page, join(host.folder, 'screens-pictures'), ['1.jpg', '2.jpg']);
      await bringIn(page, 'works.csv');

      // Pictures: one real thumbnail, one that does not load, one work without a picture.
      const works = await firstWorks(page, {}, 28);
      const idOf = (title: string) => works.find((work) => work.title === title)!.id;
      const status = await invoke<{ info: { database: string } }>(page, 'library_status');
      markPictured(status.info.database, ['1', '2']);
      const jpeg = await page.evaluate(() => {
        const canvas = document.createElement('canvas');
        canvas.width = 64;
        canvas.height = 64;
        const context = canvas.getContext('2d')!;
        context.fillStyle = '#c08a2b';
        context.fillRect(0, 0, 64, 64);
        return canvas.toDataURL('image/jpeg').split(',')[1]!;
      });
      mkdirSync(join(folder, 'thumbs'), { recursive: true });
      writeFileSync(join(folder, 'thumbs', idOf('Sunflowers') + '.jpg'), Buffer.from(jpeg, 'base64'));
      writeFileSync(join(folder, 'thumbs', idOf('The Starry Night') + '.jpg'), 'not a picture');

      // The test host serves pictures only from the library's picture folders, as the window does.
      const picture = async (path: string) =>
        (await fetch(host.url + '/asset/' + encodeURIComponent(path), { headers: { 'X-Token': host.token } })).status;
      expect(await picture(join(folder, 'thumbs', idOf('Sunflowers') + '.jpg'))).toBe(200);
      expect(await picture(join(host.folder, 'works.csv'))).toBe(404);
      expect(await picture(join(folder, 'thumbs', '..', '..', '..', 'works.csv'))).toBe(404);

      // Browse: the screen reads the library again and shows the three works.
      await page.reload();
      await page.getByText('Showing 1 – 3 of 3').waitFor();
      const tile = (title: string) => page.locator('.tile', { hasText: title });
      await until(async () => (await tile('Sunflowers').locator('img').count()) === 1, 'the picture');
      await until(
        async () => tile('Sunflowers').locator('img').evaluate((img) => (img as HTMLImageElement).naturalWidth === 64),
        'the picture to load',
      );
      await tile('The Starry Night').getByText('no picture').waitFor();
      await tile('Water Lilies').getByText('no picture').waitFor();
      expect(await page.locator('.figures').textContent()).toContain('Works3');
      await page.getByRole('button', { name: /^Unknown 3$/ }).waitFor();
      await shoot(page, 'library-dark');

      // The switcher stands above the tiles, and goes on Escape, on a press outside it and on
      // another screen; the focus comes back to the Libraries button.
      await page.setViewportSize({ width: 1360, height: 520 });
      await tile('Water Lilies').evaluate((element) => element.scrollIntoView({ block: 'end' }));
      const librariesButton = page.getByRole('button', { name: 'Libraries' });
      await librariesButton.click();
      const reachable = (locator: ReturnType<Page['locator']>) =>
        locator.evaluate((element) => {
          const box = element.getBoundingClientRect();
          const [x, y] = [box.left + box.width / 2, box.top + box.height / 2];
          return {
            own: element.contains(document.elementFromPoint(x, y)),
            overTile: document.elementsFromPoint(x, y).some((under) => under.classList.contains('tile')),
          };
        });
      expect(await reachable(switcher.getByRole('button', { name: '＋ New library…' }))).toEqual({ own: true, overTile: true });
      await page.keyboard.press('Escape');
      await switcher.waitFor({ state: 'detached' });
      expect(await librariesButton.evaluate((element) => element === document.activeElement)).toBe(true);
      await librariesButton.click();
      await page.locator('.nav-bar h1').click();
      await switcher.waitFor({ state: 'detached' });
      await librariesButton.click();
      await switcher.getByRole('button', { name: 'History' }).click();
      await switcher.waitFor({ state: 'detached' });
      expect(await librariesButton.evaluate((element) => element === document.activeElement)).toBe(true);
      await page.getByRole('button', { name: 'Library', exact: true }).click();
      await page.setViewportSize({ width: 1360, height: 860 });
      await page.getByText('Showing 1 – 3 of 3').waitFor();

      // Search with a misspelling still finds the work.
      await page.getByLabel('Search every word of every field').fill('sunflowres');
      await page.getByText('Showing 1 – 1 of 1').waitFor();
      expect(await page.locator('.tile').count()).toBe(1);
      await page.getByText('Showing results for sunflowers').waitFor();
      await shoot(page, 'library-search-dark');

      // The send action reads the program's page of collections: with none, it says so.
      await tile('Sunflowers').getByRole('button', { name: 'Select Sunflowers' }).click();
      const bar = page.getByRole('region', { name: 'Selection actions' });
      await bar.getByText('1 selected').waitFor();
      await bar.getByRole('button', { name: 'Release files' }).click();
      await page
        .getByRole('alert')
        .getByText('There is no collection to write a release file for yet. Make one in Collections first.')
        .waitFor();
      await bar.getByRole('button', { name: 'Deselect all' }).click();

      // Open the work and stage a correction of its date.
      await tile('Sunflowers').locator('.tile-open').click();
      await page.locator('.nav-bar h1', { hasText: 'Screens Test (sample) / Work' }).waitFor();
      await page.getByRole('heading', { name: 'Sunflowers' }).waitFor();
      const dateCard = page.getByRole('region', { name: 'Date' });
      await dateCard.getByText("From the museum's record, field Dated").waitFor();
      await shoot(page, 'work-dark');
      await dateCard.getByRole('button', { name: 'Propose a correction…' }).click();
      const correction = page.getByRole('dialog', { name: 'Propose a correction' });
      await correction.getByLabel('New value').fill('c. 1888');
      await correction.getByLabel('Citation').fill('Letter of 1889');
      await correction.getByRole('button', { name: 'Save correction for review' }).click();
      await correction.waitFor({ state: 'detached' });
      await page.getByText('1 change waiting in your workspace').waitFor({ timeout: 10_000 });

      // The Review & add bar's dialog: the word is judged anew when the library's name arrives
      // after something was typed.
      let release: () => void = () => {};
      const held = new Promise<void>((resolve) => {
        release = resolve;
      });
      await page.route('**/ipc/library_status', async (route) => {
        await held;
        await route.continue();
      });
      await page.getByRole('button', { name: 'Review & add' }).click();
      const review = page.getByRole('dialog', { name: 'Review what would change' });
      await review.locator('.plan-entry').first().waitFor();
      const add = review.getByRole('button', { name: 'Apply these changes' });
      await review.getByLabel('Type apply to apply').fill(' APPLY ');
      expect(await add.isEnabled()).toBe(true);
      release();
      await review.getByLabel('Type Screens Test to apply').waitFor();
      expect(await add.isEnabled()).toBe(false);
      await page.unroute('**/ipc/library_status');
      await review.getByLabel('Type Screens Test to apply').fill('screens test');
      expect(await add.isEnabled()).toBe(true);
      await shoot(page, 'review-dark');
      await add.click();
      await review.getByText(/^Added to the collection\. .*A saved copy was made first, so you can undo this\.$/).waitFor();
      await review.getByText('Changes you can undo').waitFor();
      await review.getByRole('button', { name: 'Close' }).click();
      await page.getByText('No pending changes. The collection matches your workspace.').waitFor({ timeout: 10_000 });

      // Back on the work, the applied value is the one in use.
      await page.getByRole('button', { name: 'Back to previous screen' }).click();
      await tile('Sunflowers').locator('.tile-open').click();
      const applied = page.getByRole('region', { name: 'Date' }).locator('.field-value', { hasText: 'c. 1888' });
      await applied.getByText('In use').waitFor();
      await applied.getByText(/citing Letter of 1889$/).waitFor();
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }

    // The same screens in the light appearance.
    const light = await openBrowser('light');
    try {
      const page = await light.context.newPage();
      const refusals = watchRefusals(page, expectedFailures);
      await page.goto(host.url + '/?token=' + host.token);
      await page.getByText('Showing 1 – 3 of 3').waitFor();
      expect(await page.evaluate(() => document.body.classList.contains('light'))).toBe(true);
      await shoot(page, 'library-light');
      await page.locator('.tile', { hasText: 'Sunflowers' }).locator('.tile-open').click();
      await page.getByRole('heading', { name: 'Sunflowers' }).waitFor();
      await shoot(page, 'work-light');
      await page.getByRole('button', { name: 'Back to previous screen' }).click();
      await page.getByRole('button', { name: 'Review history' }).click();
      await page.getByRole('dialog', { name: 'Review what would change' }).getByText('Nothing is waiting for review.').waitFor();
      await shoot(page, 'review-light');
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Libraries' }).click();
      await page.getByRole('button', { name: '＋ New library…' }).click();
      await page.getByRole('dialog', { name: 'New library' }).waitFor();
      await shoot(page, 'new-library-light');
      await page.keyboard.press('Escape');
      expect(refusals).toEqual([]);
    } finally {
      await light.close();
    }
  });

  it('adds a work by hand, and applies a staged correction to a selection as one bulk change', async () => {
    const browser = await openBrowser('dark');
    try {
      const page = await browser.context.newPage();
      const refusals = watchRefusals(page, [...expectedFailures, 'mapping_list']);
      await page.goto(host.url + '/?token=' + host.token);
      await page.locator('.nav-bar').waitFor();
      await invoke(page, 'library_create', { name: 'Bulk Test', folder: join(host.folder, 'libraries', 'bulk') });
      await bringIn(page, 'bulk.csv');
      await page.reload();
      await page.getByText('Showing 1 – 3 of 3').waitFor();

      // A work added by hand waits for the typed word, then the screen searches for it.
      await page.getByRole('button', { name: 'Add work' }).click();
      const panel = page.getByRole('region', { name: 'Add a work by hand' });
      await panel.getByRole('button', { name: 'Save for review' }).click();
      await panel.getByRole('alert').getByText('Give the work a title first.').waitFor();
      await panel.getByLabel('Title').fill(' Irises ');
      await panel.getByLabel('Artist').fill('Vincent van Gogh');
      await panel.getByRole('button', { name: 'Save for review' }).click();
      await panel.getByLabel('Type Bulk Test to apply').fill('bulk');
      await panel.getByRole('button', { name: 'Apply' }).click();
      await panel.getByRole('alert').getByText('Type Bulk Test to apply.').waitFor();
      await panel.getByLabel('Type Bulk Test to apply').fill('BULK TEST');
      await panel.getByRole('button', { name: 'Apply' }).click();
      await panel.waitFor({ state: 'detached' });
      expect(await page.getByLabel('Search every word of every field').inputValue()).toBe('Irises');
      await page.getByText('Showing 1 – 1 of 1').waitFor();
      await page.locator('.tile', { hasText: 'Irises' }).waitFor();
      await page.getByRole('button', { name: 'Clear all filters' }).click();
      await page.getByText('Showing 1 – 4 of 4').waitFor();

      // Without a staged correction or withdrawal there is nothing to apply in bulk.
      await page.locator('.tile', { hasText: 'Water Lilies' }).getByRole('button', { name: 'Select Water Lilies' }).click();
      const bar = page.getByRole('region', { name: 'Selection actions' });
      await bar.getByText('1 selected').waitFor();
      await bar.getByRole('button', { name: 'Run enrich ▾' }).click();
      await bar.getByRole('menuitem', { name: 'Review this change…' }).click();
      await page
        .getByText('No change is waiting for review for this library. Try again after reopening the library.')
        .waitFor();

      // A correction staged elsewhere is the template; everything selected, then one tile unticked,
      // leaves every other work in the selection.
      const works = await firstWorks(page, {}, 28);
      const idOf = (title: string) => works.find((work) => work.title === title)!.id;
      await invoke(page, 'stage_correction', {
        workId: idOf('Sunflowers'),
        field: 'date_text',
        value: '1900',
        citation: 'Catalogue of 1901',
      });
      await page.getByRole('button', { name: 'Try again' }).click();
      await page.getByRole('button', { name: 'Select these 4' }).click();
      await bar.getByText('4 selected').waitFor();
      await page.locator('.tile', { hasText: 'Water Lilies' }).getByRole('button', { name: 'Select Water Lilies' }).click();
      await bar.getByText('3 selected').waitFor();
      await until(async () => bar.getByRole('button', { name: 'Add to collection…' }).isEnabled(), 'the saved selection');
      await bar.getByRole('button', { name: 'Run enrich ▾' }).click();
      await bar.getByRole('menuitem', { name: 'Review this change…' }).click();
      const card = page.getByRole('region', { name: 'Review before anything is written' });
      await card.getByText('Bulk change · 3 works').waitFor();
      const apply = card.getByRole('button', { name: 'Apply — all or nothing' });
      expect(await apply.isEnabled()).toBe(false);
      await card.getByLabel('Type Bulk Test to apply').fill('  bulk test ');
      await apply.click();
      await page
        .getByText('Applied. The state before the apply is kept; one Undo in History returns the library to what it was.')
        .waitFor();
      await page.getByRole('button', { name: 'Close' }).click();
      const dateOf = async (title: string) => {
        const after = await invoke<{ fields: { field: string; values: { value: string; in_use: boolean }[] }[] }>(
          page,
          'work_record',
          { id: idOf(title) },
        );
        return after.fields.find((field) => field.field === 'date_text')?.values.find((value) => value.in_use)?.value;
      };
      expect(await dateOf('The Starry Night')).toBe('1900');
      expect(await dateOf('Water Lilies')).toBe('c. 1915');
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }
  });
});
