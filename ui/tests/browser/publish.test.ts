// The whole road from a museum's file to release files, through the page alone, in an ordinary
// 1366×768 window: a new library; a CSV with its licence, death-year and picture columns and a folder
// of real pictures brought in through Bring in; thumbnails on the Library screen; a collection of 25
// works made and reordered; release files written for two places holding exactly the works that may
// be sent, with their pictures; and a withdrawal from one place.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  applyFromReviewBar,
  invoke,
  openBrowser,
  needBesideServer,
  newCsvMapping,
  psql,
  shoot,
  startHost,
  testRequest,
  until,
  wallTitles,
  watchRefusals,
  type Host,
} from './host';

let host: Host;

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'work_hidden', 'mapping_list', 'groups_count', 'groups_page'];

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

// Twenty-five works. The licence column says "Public Domain" except for every seventh work; the
// creator died long ago except for every fifth work (1990) and the eleventh and twenty-second (no
// year). So works may be sent exactly when neither holds.
const count = 25;
const licenceOf = (n: number) => (n % 7 === 0 ? 'CC BY 4.0' : 'Public Domain');
const deathYearOf = (n: number) => (n % 5 === 0 ? '1990' : n % 11 === 0 ? '' : String(1800 + n));
const sendable = (n: number) => n % 7 !== 0 && n % 5 !== 0 && n % 11 !== 0;
const titleOf = (n: number) => 'Study ' + String(n).padStart(2, '0');
const sendableTitles = Array.from({ length: count }, (_, i) => i + 1)
  .filter(sendable)
  .map(titleOf);

describe('the road to a release file', () => {
  it('runs from a museum file and its pictures to release files for two places, in a 1366×768 window', async () => {
    const browser = await openBrowser('light');
    try {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: 1366, height: 768 });
      const refusals = watchRefusals(page, expectedFailures);
      await page.goto(host.url + '/?token=' + host.token);

      // A new library, from the New library dialog.
      await page.getByRole('button', { name: 'Library', exact: true }).click();
      await page.getByRole('button', { name: 'Create a new library…' }).click();
      const dialog = page.getByRole('dialog', { name: 'New library' });
      await dialog.getByLabel('Name').fill('Publish Road');
      const folder = join(host.folder, 'libraries', 'publish-road');
      mkdirSync(folder, { recursive: true });
      await testRequest(host, '/test/pick', { path: folder });
      await dialog.getByRole('button', { name: 'Choose…' }).click();
      await until(async () => (await dialog.getByPlaceholder('No folder chosen yet').inputValue()) !== '', 'the folder');
      await dialog.getByRole('button', { name: 'Continue' }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('Showing 0 – 0 of 0').waitFor();
      const status = await invoke<{ info: { database: string } }>(page, 'library_status');
      const database = status.info.database;

      // The museum's file and a folder of real pictures, each of its own size.
      const pictures = join(host.folder, 'museum-pictures');
      mkdirSync(join(pictures, 'scans'), { recursive: true });
      for (let n = 1; n <= count; n += 1) {
        const jpeg = await page.evaluate(
          ([width, hue]) => {
            const canvas = document.createElement('canvas');
            canvas.width = width;
            canvas.height = 100;
            const context = canvas.getContext('2d')!;
            context.fillStyle = 'hsl(' + hue + ', 60%, 45%)';
            context.fillRect(0, 0, width, 100);
            context.fillStyle = '#fff';
            context.fillRect(10, 10, width / 3, 30);
            return canvas.toDataURL('image/jpeg').split(',')[1]!;
          },
          [100 + n * 4, n * 14] as const,
        );
        writeFileSync(join(pictures, 'scans', 'obj-' + n + '.jpg'), Buffer.from(jpeg, 'base64'));
      }
      const csv = join(host.folder, 'museum-export.csv');
      const lines = ['Accession number,Title,Maker,Date,Medium,Licence,Death year,Picture'];
      for (let n = 1; n <= count; n += 1) {
        lines.push(
          ['M.' + n, titleOf(n), 'Maker ' + n, String(1780 + n), 'Oil on canvas', licenceOf(n), deathYearOf(n), 'scans/obj-' + n + '.jpg'].join(','),
        );
      }
      writeFileSync(csv, lines.join('\n') + '\n');

      // Bring in: a new mapping with the licence, the rule and its death year, and the pictures.
      await newCsvMapping(host, page, csv, 'Museum export', [
        ['Source identifier', 'Accession number'],
        ['Title', 'Title'],
        ['Artist', 'Maker'],
        ['Date', 'Date'],
        ['Medium', 'Medium'],
        ['Licence', 'Licence'],
        ['Picture file name', 'Picture'],
      ]);
      await page.getByLabel('Column that says whether a work is public domain').selectOption('Licence');
      await page.getByLabel('The value that means public domain').fill('Public Domain');
      await page.getByText(/^Public domain needs the creator’s death year: choose its column below\./).waitFor();
      await page.getByLabel("Column of the creator's death year").selectOption('Death year');
      expect(await page.getByLabel("Years after the creator's death").inputValue()).toBe('70');
      await page
        .getByText('Public domain stands only where the creator died more than 70 years ago, by the column “Death year”; the other works arrive as “not known”.')
        .waitFor();
      await testRequest(host, '/test/pick', { path: pictures });
      await page.getByRole('button', { name: 'Choose the picture folder…' }).click();
      await page.getByText('Pictures are now looked for in ' + pictures + '.').waitFor();
      await page.getByRole('button', { name: 'Save this mapping' }).click();
      await page.getByText('Saved. The preview now uses “Museum export”.').waitFor();

      // The preview: per row the rights that will stand and why, and how many may be sent.
      const preview = page.locator('.preview-table');
      await preview.getByRole('cell', { name: 'Study 01' }).waitFor();
      const rowOf = (title: string) => preview.getByRole('row').filter({ hasText: title });
      await rowOf('Study 01')
        .getByText(/^ ?The rule on “Licence” says public domain, and the creator died in 1801, more than 70 years before \d{4}\.$/)
        .waitFor();
      await rowOf('Study 05')
        .getByText(/^ ?Not known: the rule on “Licence” says public domain, but the creator died in 1990, not more than 70 years before \d{4}\.$/)
        .waitFor();
      await rowOf('Study 11').getByText(/this row has no death year in “Death year”\.$/).waitFor();
      await rowOf('Study 07').getByText('No rule matches, so the default says not known.').waitFor();
      // Only rights a rule read from the record are said to come from the museum's own record.
      await rowOf('Study 07').getByText('not known, the mapping’s default').waitFor();
      await rowOf('Study 01').getByText('public domain, from the museum’s own record').waitFor();
      await page
        .getByText(sendableTitles.length + ' of ' + count + ' previewed rows can go into a release file as they arrive')
        .waitFor();
      await shoot(page, 'publish-bringin-preview');

      // Brought in and applied after the typed confirmation.
      await page.getByRole('button', { name: /^Bring in all .*…$/ }).click();
      await page.getByText('ready — waiting for your review').waitFor();
      await page.getByRole('button', { name: 'Apply — all or nothing' }).click();
      const applying = page.getByRole('dialog', { name: 'Apply the changes you reviewed' });
      await applying.getByRole('textbox').fill('PUBLISH ROAD');
      await applying.getByRole('button', { name: 'Apply — all or nothing' }).click();
      await page
        .getByRole('status')
        .getByText('The intake was applied. One Undo in History returns the library to what it was.')
        .waitFor();
      expect(psql(database, 'SELECT count(*) FILTER (WHERE has_picture) || \'/\' || count(*) FROM art_works')).toBe(
        count + '/' + count,
      );
      expect(psql(database, "SELECT picture_path FROM art_works WHERE source_id = 'M.3'")).toBe('scans/obj-3.jpg');

      // The Library shows the pictures as thumbnails, and the first making records each size.
      await page.getByRole('button', { name: 'Library', exact: true }).click();
      await page.getByText('Showing 1 – ').first().waitFor();
      await until(
        async () =>
          (await page
            .locator('.tile img')
            .evaluateAll((images) => images.filter((image) => (image as HTMLImageElement).naturalWidth > 0).length)) >= 4,
        'thumbnails on the Library screen',
      );
      await until(
        async () => Number(psql(database, 'SELECT count(*) FROM art_works WHERE image_width_px IS NOT NULL')) >= 4,
        'the sizes recorded',
      );
      expect(
        psql(database, "SELECT count(*) FROM art_works WHERE image_width_px IS NOT NULL AND image_width_px <> 100 + substr(source_id, 3)::int * 4"),
      ).toBe('0');
      expect(psql(database, "SELECT DISTINCT image_height_px FROM art_works WHERE image_height_px IS NOT NULL")).toBe('100');
      await shoot(page, 'publish-library');

      // A collection of all 25 works, made from the Library's selection.
      const firstTile = page.locator('.tile').first();
      await firstTile.getByRole('button', { name: /^Select / }).click();
      const bar = page.getByRole('region', { name: 'Selection actions' });
      await bar.getByRole('button', { name: 'or all ' + count }).click();
      await bar.getByText(count + ' selected').waitFor();
      await until(async () => bar.getByRole('button', { name: 'Add to collection…' }).isEnabled(), 'the saved selection');
      await bar.getByRole('button', { name: 'Add to collection…' }).click();
      const adding = page.getByRole('dialog', { name: 'Add ' + count + ' works to a collection' });
      await adding.getByLabel('Title of the new collection').fill('Open Studies');
      await adding.getByRole('button', { name: 'Add for review' }).click();
      await adding.waitFor({ state: 'detached' });
      await applyFromReviewBar(page, 'Publish Road');

      // The wall of the collection reaches its 25th work in a 768-pixel window, and that work is moved
      // to the front.
      await page.getByRole('button', { name: 'Collections', exact: true }).click();
      await page.getByRole('heading', { name: 'Open Studies' }).waitFor();
      await until(async () => (await wallTitles(page)).length === count, 'every work on the wall', 30_000);
      const before = await wallTitles(page);
      const last = before[count - 1]!;
      await page.getByRole('button', { name: 'Reorder ' + last }).press('Home');
      await page.getByText('Moved to 1 of ' + count).waitFor();
      expect((await wallTitles(page))[0]).toBe(last);
      await applyFromReviewBar(page, 'Publish Road');
      expect(
        psql(
          database,
          "SELECT w.title FROM collection_group_items i JOIN art_works w ON w.id = i.work_id ORDER BY i.position LIMIT 1",
        ),
      ).toBe(last);
      await shoot(page, 'publish-collection');

      // Release files for Apple TV app and Website: exactly the works that may be sent, the others
      // held with their reasons.
      await page.getByRole('button', { name: 'Write a release file for this collection' }).click();
      await page.getByRole('heading', { name: 'Preview each place' }).waitFor();
      const heldCount = count - sendableTitles.length;
      await page.getByText(heldCount + ' of the ' + count + ' works may not be shown, and why').waitFor();
      await page.getByText(/^Rights are not known for this work/).first().waitFor();
      // Each held work names its maker.
      const heldRow = page.getByRole('region', { name: 'Works that may not be shown' }).locator('tbody tr').first();
      const [heldTitle, heldMaker] = await heldRow.locator('td').allTextContents();
      expect(heldMaker).toBe('Maker ' + Number(heldTitle!.slice(6)));
      // "Show more" adds the next held works under those shown until every one is named.
      const heldRows = page.getByRole('region', { name: 'Works that may not be shown' }).locator('tbody tr');
      await page.getByText('first 5 of ' + heldCount).waitFor();
      await page.getByRole('button', { name: 'Show more', exact: true }).click();
      await page.getByText('all ' + heldCount + ' named').waitFor();
      const heldTitles = (await heldRows.locator('td:first-child').allTextContents()).sort();
      expect(heldTitles).toEqual(
        Array.from({ length: count }, (_, i) => i + 1)
          .filter((n) => !sendable(n))
          .map(titleOf),
      );
      await expect.poll(() => page.getByRole('button', { name: 'Show more', exact: true }).count()).toBe(0);
      for (const name of ['Guides', 'Mobile app', 'Google Play app']) {
        await page.getByRole('button', { name: name + ', selected' }).click();
      }
      const write = page.getByRole('button', { name: 'Write release files for Apple TV app and Website' });
      await write.click();
      const review = page.getByRole('dialog', { name: 'Review before anything is written' });
      await review.getByLabel('Type Open Studies to apply').fill('Open Studies');
      await review.getByRole('button', { name: 'Apply after review' }).click();
      await review.waitFor({ state: 'detached' });
      const live = page.getByRole('region', { name: 'Release files written on this computer' });
      const liveRow = (place: string) => live.getByRole('row').filter({ hasText: place });
      for (const place of ['Apple TV app', 'Website']) {
        await liveRow(place).getByText(sendableTitles.length + ' written · ' + heldCount + ' held').waitFor();
      }
      const files = readdirSync(join(folder, 'releases')).filter((name) => name.startsWith('open-studies.'));
      expect(files.length).toBe(2);
      for (const name of files) {
        const file = JSON.parse(readFileSync(join(folder, 'releases', name), 'utf8')) as {
          held: number;
          works: { title: string; rights: string; picture: { path: string; width: number | null; height: number | null } | null }[];
        };
        expect(file.held).toBe(heldCount);
        expect(file.works.map((work) => work.title).sort()).toEqual([...sendableTitles].sort());
        for (const work of file.works) {
          expect(work.rights).toBe('public_domain');
          expect(work.picture?.path).toBe('scans/obj-' + Number(work.title.slice(6)) + '.jpg');
        }
      }
      const reasons = psql(
        database,
        "SELECT string_agg(DISTINCT split_part(held_reason, ';', 1), ' | ') FROM release_items WHERE NOT sent",
      );
      expect(reasons).toContain('Rights are not known for this work');
      await shoot(page, 'publish-release-files');

      // Withdrawn from the place chosen, which the review names; the other stays live.
      await page.getByRole('button', { name: 'Withdraw Open Studies from…' }).click();
      const choosing = page.getByRole('dialog', { name: 'Withdraw Open Studies from which place?' });
      await choosing.getByRole('radio', { name: 'Apple TV app' }).check();
      await choosing.getByRole('button', { name: 'Prepare the withdrawal' }).click();
      await review.locator('.plan-entry', { hasText: 'Open Studies' }).getByText('No file for the Apple TV app').waitFor();
      await review.getByLabel('Type Open Studies to apply').fill('Open Studies');
      await review.getByRole('button', { name: 'Apply after review' }).click();
      await review.waitFor({ state: 'detached' });
      await liveRow('Apple TV app').waitFor({ state: 'detached' });
      await liveRow('Website').getByText(sendableTitles.length + ' written · ' + heldCount + ' held').waitFor();
      expect(psql(database, "SELECT string_agg(place, ', ' ORDER BY place) FROM releases WHERE state = 'live'")).toBe('website');
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }
  });
});
