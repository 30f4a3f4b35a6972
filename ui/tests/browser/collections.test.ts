// A curator's collection from start to release, in Chromium against the test host and the beside
// server: a collection made from a Library selection and applied from Review & add, reordered, its
// release previewed for two places, written after a typed review, seen live and withdrawn from one
// place, and a Completeness gap followed back to the Library. Then the empty and failed states of the three screens.
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  applyFromReviewBar,
  bringInCsv,
  command,
  firstWorks,
  holdLock,
  invoke,
  openBrowser,
  needBesideServer,
  psql,
  runAsWriter,
  shoot,
  startHost,
  testRequest,
  until,
  usePictureFolder,
  wallTitles,
  watchRefusals,
  type Host,
} from './host';

let host: Host;

// Failed answers this build is expected to see: the walk-through question, and commands the
// program does not answer yet.
const expectedFailures = [
  'walk_script',
  'update_check',
  'other_copies',
  'mapping_list',
];

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

// The library is made before its page is open, so no read of the starting page straddles its making.
async function makeLibrary(name: string): Promise<{ folder: string; database: string }> {
  const folder = join(host.folder, 'libraries', name.toLowerCase().replace(/ /g, '-'));
  const made = await command<{ database: string }>(host, 'library_create', { name, folder });
  return { folder, database: made.database };
}

async function libraryShown(page: Page, name: string): Promise<void> {
  await page.locator('.nav-bar h1', { hasText: name + ' test / Library' }).waitFor();
}

describe('a collection', () => {
  it('is made from a selection, reordered, written for two places and its gaps followed', async () => {
    const browser = await openBrowser('dark');
    try {
      const { folder, database } = await makeLibrary('Road Test');
      const page = await browser.context.newPage();
      const refusals = watchRefusals(page, expectedFailures);
      await page.goto(host.url + '/?token=' + host.token);
      await page.locator('.nav-bar').waitFor();
      await libraryShown(page, 'Road Test');
      // The pictures the three works are marked with below.
      await usePictureFolder(host, page, join(host.folder, 'road-pictures'), ['1.jpg', '2.jpg', '3.jpg']);
      const csv = join(host.folder, 'road.csv');
      writeFileSync(
        csv,
        'ObjectID,Title,DisplayName,Dated,ImagePath\n' +
          '1,Sunflowers,Vincent van Gogh,1888,sunflowers.jpg\n' +
          '2,The Starry Night,Vincent van Gogh,1889,starry.jpg\n' +
          '3,Water Lilies,Claude Monet,c. 1915,lilies.jpg\n' +
          '4,Irises,Vincent van Gogh,1889,\n',
      );
      await bringInCsv(host, page, csv);

      // Three works are pictured; two of them are public domain by the museum's own record, the
      // third has rights nobody knows, so a release holds it back.
      const works = await firstWorks(page, {}, 28);
      const idOf = (title: string) => works.find((work) => work.title === title)!.id;
      const free = [idOf('Sunflowers'), idOf('The Starry Night')];
      runAsWriter(
        database,
        "UPDATE art_works SET has_picture = true, picture_path = source_id || '.jpg' WHERE source_id IN ('1', '2', '3'); " +
          "UPDATE art_works SET license = 'Public domain', rights = 'public_domain' WHERE id IN ('" +
          free.join("', '") +
          "'); " +
          free
            .map(
              (id) =>
                "INSERT INTO art_facts (work_id, field, value, source_type, layer) VALUES ('" +
                id +
                "', 'rights', to_jsonb('public_domain'::text), 'museum', 'test'), ('" +
                id +
                "', 'rights_basis', '\"died 1890\"', 'museum', 'test');",
            )
            .join(' '),
      );
      const jpeg = await page.evaluate(() => {
        const canvas = document.createElement('canvas');
        canvas.width = 96;
        canvas.height = 64;
        const context = canvas.getContext('2d')!;
        context.fillStyle = '#3a6ea5';
        context.fillRect(0, 0, 96, 64);
        return canvas.toDataURL('image/jpeg').split(',')[1]!;
      });
      mkdirSync(join(folder, 'thumbs'), { recursive: true });
      for (const title of ['Sunflowers', 'The Starry Night', 'Water Lilies']) {
        writeFileSync(join(folder, 'thumbs', idOf(title) + '.jpg'), Buffer.from(jpeg, 'base64'));
      }

      // The Library: three works ticked and put into a new collection, staged for review.
      await page.reload();
      await page.getByText('Showing 1 – 4 of 4').waitFor();
      const tile = (title: string) => page.locator('.tile', { hasText: title });
      for (const title of ['Sunflowers', 'The Starry Night', 'Water Lilies']) {
        await tile(title).getByRole('button', { name: 'Select ' + title }).click();
      }
      const bar = page.getByRole('region', { name: 'Selection actions' });
      await bar.getByText('3 selected').waitFor();
      await until(async () => bar.getByRole('button', { name: 'Add to collection…' }).isEnabled(), 'the saved selection');
      await bar.getByRole('button', { name: 'Add to collection…' }).click();
      const adding = page.getByRole('dialog', { name: 'Add 3 works to a collection' });
      await adding.getByRole('radio', { name: 'A new collection' }).waitFor();
      expect(await adding.getByRole('radio', { name: 'A new collection' }).isChecked()).toBe(true);
      const addForReview = adding.getByRole('button', { name: 'Add for review' });
      await adding.getByLabel('Title of the new collection').fill('   ');
      await adding.getByText('Give the collection a title.').waitFor();
      expect(await addForReview.isEnabled()).toBe(false);
      await adding.getByLabel('Title of the new collection').fill('Road Trip');
      await addForReview.click();
      await adding.waitFor({ state: 'detached' });
      await bar
        .getByText('3 works added to “Road Trip” for review. They reach the collection when you apply them from Review & add.')
        .waitFor();
      await applyFromReviewBar(page, 'Road Test');

      // Collections opens the first collection: its works in order, and how many are ready.
      await page.getByRole('button', { name: 'Collections', exact: true }).click();
      const row = page.getByRole('option', { name: /Road Trip/ });
      await row.getByText('3 works · collection').waitFor();
      await row.getByText('no release file').waitFor();
      await page.getByRole('heading', { name: 'Road Trip' }).waitFor();
      await page.getByText('1 – 3 of 3').waitFor();
      const [a, b, c] = await wallTitles(page);
      expect([a, b, c].sort()).toEqual(['Sunflowers', 'The Starry Night', 'Water Lilies']);
      await page.locator('.figures').getByText('2 of 3').waitFor();

      // The drawer finds the works with a picture; picking nothing and pressing + closes it.
      await page.getByRole('button', { name: 'Add from library' }).click();
      const drawer = page.getByRole('region', { name: 'Add from library' });
      await until(async () => (await drawer.locator('.drawer-tile').count()) === 3, 'the works found');
      await drawer.getByText('Select works, then press +').waitFor();
      await drawer.getByRole('button', { name: 'Sunflowers' }).click();
      await drawer.getByText('1 selected · press +').waitFor();
      await page.getByRole('button', { name: 'Add the selected works' }).waitFor();
      await drawer.getByRole('button', { name: 'Sunflowers' }).click();
      await page.getByRole('button', { name: 'Add from library' }).click();
      await drawer.waitFor({ state: 'detached' });

      // Reordered by keys: Home on the last handle moves it first, announced, the focus kept on it;
      // Home again does nothing.
      await page.getByRole('button', { name: 'Reorder ' + c }).press('Home');
      await page.getByText('Moved to 1 of 3').waitFor();
      expect(await wallTitles(page)).toEqual([c, a, b]);
      expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Reorder ' + c);
      await page.getByRole('button', { name: 'Reorder ' + c }).press('Home');
      expect(await wallTitles(page)).toEqual([c, a, b]);
      // … and by dragging a tile onto another, built on the order staged before.
      const wallTile = (title: string) => page.locator('.wall-tile', { hasText: title });
      await wallTile(b!).dragTo(wallTile(a!));
      await until(async () => (await wallTitles(page)).join() === [c, b, a].join(), 'the dragged order');
      await shoot(page, 'collections-dark');
      await applyFromReviewBar(page, 'Road Test');
      await page.reload();
      await page.getByRole('heading', { name: 'Road Trip' }).waitFor();
      await until(async () => (await wallTitles(page)).join() === [c, b, a].join(), 'the applied order');

      // Release files for the collection: every place ready for two of the three works, the third
      // named with its reason.
      await page.getByRole('button', { name: 'Write a release file for this collection' }).click();
      await page.getByRole('heading', { name: 'Preview each place' }).waitFor();
      const picker = page.getByLabel('Collection', { exact: true });
      expect(await picker.evaluate((select) => (select as HTMLSelectElement).selectedOptions[0]?.textContent)).toBe('Road Trip');
      await page.getByText('1 of the 3 works may not be shown, and why').waitFor();
      await page.getByRole('cell', { name: 'Water Lilies' }).waitFor();
      await page.getByText(/^Rights are not known for this work/).waitFor();
      await page.getByText('all 1 named').waitFor();
      await expect.poll(() => page.locator('.place-tile').getByText('● Ready · 2 of 3').count()).toBe(5);
      await page.getByRole('button', { name: 'Write release files for Apple TV app and 4 more' }).waitFor();
      for (const name of ['Guides', 'Mobile app', 'Google Play app']) {
        await page.getByRole('button', { name: name + ', selected' }).click();
      }
      const write = page.getByRole('button', { name: 'Write release files for Apple TV app and Website' });
      await write.waitFor();
      await shoot(page, 'release-files-dark');

      // Written after the typed review: another case and blanks still match the title.
      await write.click();
      const review = page.getByRole('dialog', { name: 'Review before anything is written' });
      const applyButton = review.getByRole('button', { name: 'Apply after review' });
      expect(await applyButton.isEnabled()).toBe(false);
      await review.getByLabel('Type Road Trip to apply').fill('  road TRIP ');
      await applyButton.click();
      await review.waitFor({ state: 'detached' });
      const live = page.getByRole('region', { name: 'Release files written on this computer' });
      const liveRow = (place: string) => live.getByRole('row').filter({ hasText: place });
      await liveRow('Apple TV app').getByText('2 written · 1 held').waitFor();
      await liveRow('Website').getByText('2 written · 1 held').waitFor();
      expect(await liveRow('Website').getByRole('cell').first().textContent()).toBe('Road Trip');
      expect(await liveRow('Website').getByRole('cell').nth(2).textContent()).toMatch(/^\d{1,2} [A-Z][a-z]{2} \d{4}, \d\d:\d\d$/);
      expect(readdirSync(join(folder, 'releases')).some((name) => name.startsWith('road-trip.'))).toBe(true);
      expect(await invoke(page, 'workspace_status')).toMatchObject({ pending: 0 });
      await live.scrollIntoViewIfNeeded();
      await shoot(page, 'release-files-live-dark');

      // Withdrawn from the place the curator chooses among those where it is live, after the same
      // review, which names it.
      await page.getByRole('button', { name: 'Withdraw Road Trip from…' }).click();
      const choosing = page.getByRole('dialog', { name: 'Withdraw Road Trip from which place?' });
      await choosing.getByRole('radio', { name: 'Apple TV app' }).check();
      await choosing.getByRole('button', { name: 'Prepare the withdrawal' }).click();
      await review.locator('.plan-entry', { hasText: 'Road Trip' }).getByText('No file for the Apple TV app').waitFor();
      await review.getByLabel('Type Road Trip to apply').fill('Road Trip');
      await review.getByRole('button', { name: 'Apply after review' }).click();
      await review.waitFor({ state: 'detached' });
      await liveRow('Apple TV app').waitFor({ state: 'detached' });
      await liveRow('Website').getByText('2 written · 1 held').waitFor();
      expect(psql(database, "SELECT string_agg(place, ', ' ORDER BY place) FROM releases WHERE state = 'live'")).toBe('website');

      // The withdrawal undone from History while another writer holds the lock: Release files offers
      // nothing as ready while the undo waits, and reads its counts again once the undo has ended.
      const releaseWriter = await holdLock(database, 'SELECT pg_advisory_xact_lock(7106060)', 'the writer lock');
      try {
        await page.getByRole('button', { name: 'History', exact: true }).first().click();
        const changes = page.getByRole('table', { name: 'Changes' });
        await changes.getByRole('row', { name: /withdrawn from the Apple TV app/ }).getByRole('button', { name: 'Undo' }).click();
        await page.getByRole('status').filter({ hasText: 'Undoing the change…' }).waitFor();
        await page.getByRole('button', { name: 'Release files', exact: true }).click();
        await page.getByText(/^A change is being applied or undone; the counts are read again when it ends\./).waitFor();
        expect(await page.locator('.place-tile').getByText('Counts unknown').count()).toBe(5);
        expect(await page.getByRole('button', { name: 'Nothing ready to write' }).isDisabled()).toBe(true);
      } finally {
        releaseWriter();
      }
      await expect.poll(() => page.locator('.place-tile').getByText('● Ready · 2 of 3').count(), { timeout: 30_000 }).toBe(5);
      await liveRow('Apple TV app').getByText('2 written · 1 held').waitFor();

      // The guide writers' list of the works the rule holds back.
      await page.getByRole('button', { name: 'Write the guide-reference list' }).click();
      await page.getByText(/^2 works written to .+$/).waitFor();

      // Completeness: the Rights status gap leads back to the Library with that filter on.
      await page.getByRole('button', { name: 'Completeness', exact: true }).click();
      await page.getByText(/^4 works · \d+% with provenance$/).waitFor();
      const gap = (label: string) => page.locator('.gap-row', { hasText: label });
      await gap('Image').getByText('1 to fix').waitFor();
      expect(await gap('Image').locator('.gap-percent').textContent()).toBe('75%');
      expect(await gap('Rights status').getByText('2 to fix').count()).toBe(1);
      expect(await gap('Maker').getByRole('button', { name: 'Show them' }).isDisabled()).toBe(true);
      await shoot(page, 'completeness-dark');
      await gap('Rights status').getByRole('button', { name: 'Show them' }).click();
      await page.getByText('Showing 1 – 2 of 2').waitFor();
      expect(await page.getByRole('button', { name: /^Unknown/ }).getAttribute('aria-pressed')).toBe('true');
      expect(refusals).toEqual([]);

      // The same screens in the light appearance.
      const light = await openBrowser('light');
      try {
        const lightPage = await light.context.newPage();
        await lightPage.goto(host.url + '/?token=' + host.token);
        for (const [screen, waitFor, name] of [
          ['Collections', 'Road Trip', 'collections-light'],
          ['Release files', 'Preview each place', 'release-files-light'],
          ['Completeness', 'How complete is the collection', 'completeness-light'],
        ] as const) {
          await lightPage.getByRole('button', { name: screen, exact: true }).click();
          await lightPage.getByRole('heading', { name: waitFor }).waitFor();
          await shoot(lightPage, name);
        }
      } finally {
        await light.close();
      }
    } finally {
      await browser.close();
    }
  });

  it('is held while picture files are missing, and the Work screen names the file it looked for', async () => {
    const browser = await openBrowser('dark');
    try {
      const { database } = await makeLibrary('Held Test');
      const page = await browser.context.newPage();
      const refusals = watchRefusals(page, [...expectedFailures, 'work_hidden']);
      await page.goto(host.url + '/?token=' + host.token);
      await page.locator('.nav-bar').waitFor();
      await libraryShown(page, 'Held Test');
      // The export names a picture for every work; the folder holds one of the three files.
      await usePictureFolder(host, page, join(host.folder, 'held-pictures'), ['sunflowers.jpg']);
      const csv = join(host.folder, 'held.csv');
      writeFileSync(
        csv,
        'ObjectID,Title,DisplayName,Dated,ImagePath\n' +
          '1,Sunflowers,Vincent van Gogh,1888,sunflowers.jpg\n' +
          '2,The Starry Night,Vincent van Gogh,1889,starry.jpg\n' +
          '3,Water Lilies,Claude Monet,c. 1915,lilies.jpg\n',
      );
      await bringInCsv(host, page, csv);
      const pictured = () => psql(database, 'SELECT count(*) FILTER (WHERE has_picture) FROM art_works');
      await until(async () => pictured() === '1', 'the look at the picture files after the bring-in');
      const group = '00000000-0000-4000-8000-0000000000a1';
      psql(
        database,
        "SELECT group_apply('" + group + "', 'group', '{\"kind\": \"collection\", \"slug\": \"held\", \"title\": \"Held\"}', 'assert', 'test'); " +
          "SELECT group_apply('" + group + "', 'items', (SELECT jsonb_agg(id ORDER BY seq) FROM art_works), 'assert', 'test')",
      );

      // Release files: every place holds the collection back, and nothing can be written.
      await page.reload();
      await page.getByRole('button', { name: 'Release files', exact: true }).click();
      await page.getByRole('heading', { name: 'Preview each place' }).waitFor();
      // No release file was ever written here, and the notice says so; once one was written and
      // ended, it no longer says "never".
      const never = page.getByText(/None has ever been written from this library/);
      await never.waitFor();
      psql(
        database,
        "BEGIN; SELECT set_config('trezzolane.release_apply', 'test', true); " +
          "INSERT INTO releases (id, group_id, place, state, sent_by, ended_at, file, file_sha256, works_sent, works_held, rights_rule, receipt) " +
          "VALUES ('00000000-0000-4000-8000-0000000000b1', '" + group + "', 'website', 'withdrawn', 'curator:test', now(), " +
          "'held.00000000-0000-4000-8000-0000000000b1.json', '', 0, 3, 'strict', 'test'); COMMIT;",
      );
      await page.getByRole('button', { name: 'Completeness', exact: true }).click();
      await page.getByRole('button', { name: 'Release files', exact: true }).click();
      await page.getByText('there is no release file to withdraw').waitFor();
      expect(await never.count()).toBe(0);
      await page.getByLabel('Collection', { exact: true }).selectOption({ label: 'Held' });
      await expect.poll(() => page.locator('.place-tile').getByText('2 need images').count()).toBe(5);
      await page.getByText('No file can be written until those works have images.').waitFor();

      // Completeness counts the two missing files.
      await page.getByRole('button', { name: 'Completeness', exact: true }).click();
      const image = page.locator('.gap-row', { hasText: 'Image' });
      await image.getByText('2 to fix').waitFor();

      // The Work screen of a work whose file is missing says which file was not found.
      await page.getByRole('button', { name: 'Library', exact: true }).click();
      await page.locator('.tile', { hasText: 'The Starry Night' }).locator('.tile-open').click();
      await page.getByText('The file “starry.jpg” was not found in the picture folders.').waitFor();

      // The files arrive; choosing the picture folder again looks for them, and the places are ready.
      for (const name of ['starry.jpg', 'lilies.jpg']) writeFileSync(join(host.folder, 'held-pictures', name), 'a picture');
      await usePictureFolder(host, page, join(host.folder, 'held-pictures'), []);
      await until(async () => pictured() === '3', 'the look at the picture files after the folder was chosen again');
      await page.getByRole('button', { name: 'Release files', exact: true }).click();
      // No place waits for images any more; their rights, which nobody knows, still hold them back.
      await expect.poll(() => page.locator('.place-tile').getByText('None may be included · 3 held').count()).toBe(5);
      expect(await page.locator('.place-tile').getByText('need images').count()).toBe(0);
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }
  });

  it('says so when there is nothing yet or a list cannot be read', async () => {
    const browser = await openBrowser('dark');
    try {
      await makeLibrary('Empty Test');
      const page = await browser.context.newPage();
      // A collection only staged has no record to read yet.
      const refusals = watchRefusals(page, [...expectedFailures, 'groups_page', 'group_detail']);
      await page.goto(host.url + '/?token=' + host.token);
      await page.locator('.nav-bar').waitFor();
      await libraryShown(page, 'Empty Test');

      await page.getByRole('button', { name: 'Collections', exact: true }).click();
      await page.getByRole('heading', { name: 'No collections yet' }).waitFor();
      await page.getByText('Choose a collection from the list.').waitFor();
      await page.getByRole('status').getByRole('button', { name: 'New collection…' }).click();
      const making = page.getByRole('dialog', { name: 'New collection' });
      await making.getByText('Give the collection a title.').waitFor();
      expect(await making.getByRole('button', { name: 'Save new collection for review' }).isDisabled()).toBe(true);
      await page.keyboard.press('Escape');
      await making.waitFor({ state: 'detached' });

      // A failed read of the list offers to read it again.
      await testRequest(host, '/test/fail', { command: 'groups_page', message: 'database error: gone' });
      await page.getByRole('button', { name: 'Library', exact: true }).click();
      await page.getByRole('button', { name: 'Collections', exact: true }).click();
      await page.getByRole('heading', { name: 'The collections list could not be read' }).waitFor();
      expect(await page.getByText('database error').count()).toBe(0);
      await page.getByRole('button', { name: 'Try again' }).click();
      await page.getByRole('heading', { name: 'No collections yet' }).waitFor();

      await page.getByRole('button', { name: 'Release files', exact: true }).click();
      await page.getByRole('heading', { name: 'No collections yet' }).waitFor();
      await page.getByText('Build one on the Collections screen, then come back to write its release file.').waitFor();
      await page.getByRole('button', { name: 'Open Collections' }).click();
      await page.locator('.nav-bar h1', { hasText: 'Collections' }).waitFor();

      await page.getByRole('button', { name: 'Completeness', exact: true }).click();
      await page.getByRole('heading', { name: 'No works to measure yet' }).waitFor();
      await page.getByRole('button', { name: 'Bring in works' }).click();
      await page.locator('.nav-bar h1', { hasText: 'Bring in' }).waitFor();

      // A new collection waits for review; once applied, the pane opens it, ready to take works.
      await page.getByRole('button', { name: 'Collections', exact: true }).click();
      await page.getByRole('status').getByRole('button', { name: 'New collection…' }).click();
      await making.getByLabel('Title').fill('Fresh Start');
      await making.getByRole('button', { name: 'Save new collection for review' }).click();
      await making.waitFor({ state: 'detached' });
      const waiting = page.getByText(/^Waiting for your review: this new collection/);
      await waiting.waitFor();
      await applyFromReviewBar(page, 'Empty Test');
      await page.getByRole('heading', { name: 'Fresh Start' }).waitFor();
      await page.getByRole('button', { name: 'Add from library' }).waitFor();
      expect(await waiting.count()).toBe(0);
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }
  });
});
