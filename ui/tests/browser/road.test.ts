// The curator's whole road through the page on a museum export whose picture column names a file
// for every record while only some of the files are there: bring in, search, open a work and go
// back, correct it and see the Work screen follow, select all of a search then untick one, make a
// collection and see its wall show the pictures (every other one named by a web address), take a
// picture file away and put it back with the counts following each look, write release files for two
// places, withdraw from one place the curator chooses,
// read the files on disk against the page, and undo the bring-in. TC_ROAD_WORKS sets the size
// (60 in the suite; the long run by hand in docs/building.md uses 20,000).
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  applyFromReviewBar,
  invoke,
  needBesideServer,
  newCsvMapping,
  openBrowser,
  psql,
  shoot,
  startHost,
  testRequest,
  until,
  watchRefusals,
  type Host,
} from './host';

let host: Host;

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'work_hidden', 'mapping_list', 'groups_count', 'groups_page'];

const works = Number(process.env.TC_ROAD_WORKS ?? '60');
const long = works >= 5000;

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
}, 120_000);

afterAll(async () => {
  await host?.stop();
});

// A picture file lies in the folder for every `step`-th work and for the work searched by its code;
// the others name a file that is not there. The works with pictures are the etchings: the search
// the selection is made from, since a collection holding works without pictures cannot be written
// yet. Public domain stands where the copyright column says so (not for every thirteenth work) and
// the maker died long ago (not for every seventh work, whose maker died in 1990).
const step = works >= 3000 ? Math.floor(works / 300) : 3;
const sought = works - 4;
const pictured = (n: number) => n % step === 0 || n === sought;
const etching = pictured;
// The export names every other picture by the museum's web address of the photograph; the file
// then lies under that path in the picture folder, and is shown from there like any other.
const pictureName = (n: number) => (n % 2 === 0 ? 'http://www.example.org/art/images/work/obj-' + n + '.jpg' : 'obj-' + n + '.jpg');
const code = (n: number) => 'k' + n.toString(36);
const titleOf = (n: number) => 'Study of a harbour ' + code(n);
const makerOf = (n: number) => 'Maker ' + ((n % 97) + 1);
const mediumOf = (n: number) => (etching(n) ? 'Etching on paper' : 'Oil on canvas');
const deathOf = (n: number) => (n % 7 === 0 ? '1990' : String(1800 + (n % 90)));
const sendable = (n: number) => pictured(n) && n % 7 !== 0 && n % 13 !== 0;
const grouped = (n: number) => n.toLocaleString('en-US');

function csvLine(cells: string[]): string {
  return cells.map((cell) => (/[",\n]/.test(cell) ? '"' + cell.replaceAll('"', '""') + '"' : cell)).join(',');
}

async function pictures(page: Page, folder: string): Promise<void> {
  mkdirSync(folder, { recursive: true });
  for (let n = 1; n <= works; n += 1) {
    if (!pictured(n)) continue;
    const jpeg = await page.evaluate(
      ([width, hue]) => {
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = 120;
        const context = canvas.getContext('2d')!;
        context.fillStyle = 'hsl(' + hue + ', 55%, 45%)';
        context.fillRect(0, 0, width, 120);
        return canvas.toDataURL('image/jpeg').split(',')[1]!;
      },
      [150 + (n % 50), (n * 37) % 360] as const,
    );
    const file = join(folder, pictureName(n));
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, Buffer.from(jpeg, 'base64'));
  }
}

// The time of each step of the road, printed at the end of a long run for the figures of a note.
const steps: [string, number][] = [];
// From the end of a look at the pictures to the screen showing its counts.
const lookFollowed: [string, number][] = [];
let stepStart = 0;
function stepDone(what: string): void {
  const now = performance.now();
  steps.push([what, now - stepStart]);
  stepStart = now;
}

describe('the whole road through the page', () => {
  it(
    'brings a museum export in and follows it to release files and back, every screen telling what is so',
    async () => {
      const browser = await openBrowser('light');
      try {
        const page = await browser.context.newPage();
        const refusals = watchRefusals(page, expectedFailures);
        await page.goto(host.url + '/?token=' + host.token);
        await page.locator('.nav-bar').waitFor();
        const name = 'Harbour Road';
        const folder = join(host.folder, 'libraries', 'harbour-road');
        const library = await invoke<{ database: string }>(page, 'library_create', { name, folder });
        await page.reload();
        await page.getByText('Showing 0 – 0 of 0').waitFor();
        stepStart = performance.now();

        // The museum's export and its picture folder.
        const pictureFolder = join(host.folder, 'museum-pictures');
        await pictures(page, pictureFolder);
        const csv = join(host.folder, 'museum-export.csv');
        const lines = [
          'Object number,Title,Maker,Date made,Medium,Dimensions,Credit line,Copyright,Maker died,Metadata licence,Picture',
        ];
        for (let n = 1; n <= works; n += 1) {
          lines.push(
            csvLine([
              'H.' + n,
              titleOf(n),
              makerOf(n),
              String(1700 + (n % 150)),
              mediumOf(n),
              20 + (n % 30) + ' x ' + (30 + (n % 40)) + ' cm',
              'Gift of the Harbour Society, 19' + (10 + (n % 80)),
              n % 13 === 0 ? '© The estate' : 'Public Domain',
              deathOf(n),
              'CC0',
              pictureName(n),
            ]),
          );
        }
        writeFileSync(csv, lines.join('\n') + '\n');

        // Bring in, with a mapping of its own: the date from "Date made", the public-domain rule on
        // "Copyright" with the maker's death year, and the pictures.
        stepDone('export and pictures written');
        await newCsvMapping(host, page, csv, 'Harbour export', [
          ['Source identifier', 'Object number'],
          ['Title', 'Title'],
          ['Artist', 'Maker'],
          ['Date', 'Date made'],
          ['Medium', 'Medium'],
          ['Dimensions', 'Dimensions'],
          ['Credit line', 'Credit line'],
          ['Licence', 'Copyright'],
          ['Picture file name', 'Picture'],
        ]);
        await page.getByLabel('Column that says whether a work is public domain').selectOption('Copyright');
        await page.getByLabel('The value that means public domain').fill('Public Domain');
        await page.getByLabel("Column of the creator's death year").selectOption('Maker died');
        await testRequest(host, '/test/pick', { path: pictureFolder });
        await page.getByRole('button', { name: 'Choose the picture folder…' }).click();
        await page.getByText('Pictures are now looked for in ' + pictureFolder + '.').waitFor();
        await page.getByRole('button', { name: 'Save this mapping' }).click();
        await page.getByText('Saved. The preview now uses “Harbour export”.').waitFor();
        await shoot(page, 'road-bringin-preview');
        await page.getByRole('button', { name: /^Bring in all .*…$/ }).click();
        await page.getByText('ready — waiting for your review').waitFor({ timeout: long ? 900_000 : 120_000 });
        stepDone('mapping made, intake read');
        await shoot(page, 'road-bringin-ready');
        await page.getByRole('button', { name: 'Apply — all or nothing' }).click();
        const applying = page.getByRole('dialog', { name: 'Apply the changes you reviewed' });
        await applying.getByRole('textbox').fill(name);
        await applying.getByRole('button', { name: 'Apply — all or nothing' }).click();
        await applying.waitFor({ state: 'detached', timeout: long ? 900_000 : 120_000 });
        const db = library.database;
        expect(psql(db, 'SELECT count(*) FROM art_works')).toBe(String(works));
        stepDone('bring-in applied');

        // The Library far along, then a search for one work's code: 1 of 1. Opening it and going back
        // shows the same search with its work, not the place kept from before the search.
        await page.getByRole('button', { name: 'Library', exact: true }).click();
        await page.getByText('Showing 1 – ').first().waitFor();
        const far = works - 30;
        await page.getByLabel('Position', { exact: true }).fill(grouped(far));
        await page.getByRole('button', { name: 'Go', exact: true }).click();
        await page.getByText('Showing ' + grouped(far) + ' – ').waitFor();
        stepDone('Library opened and moved far along');
        await shoot(page, 'road-library-far');
        await page.getByLabel('Search every word of every field').fill(code(sought));
        await page.getByText('Showing 1 – 1 of 1').waitFor();
        stepDone('search for one code');
        const tile = page.locator('.tile', { hasText: titleOf(sought) });
        // Its thumbnail, made for the tile, records the picture's size.
        await until(
          async () => psql(db, "SELECT count(*) FROM art_works WHERE source_id = 'H." + sought + "' AND image_width_px IS NOT NULL") === '1',
          'the sought picture measured',
          60_000,
        );
        await tile.locator('.tile-open').click();
        await page.getByRole('heading', { name: titleOf(sought) }).waitFor();
        await page.getByRole('button', { name: 'Back to previous screen' }).click();
        await page.getByText('Showing 1 – 1 of 1').waitFor();
        await tile.waitFor();
        expect(await page.getByLabel('Search every word of every field').inputValue()).toBe(code(sought));

        // The Work screen: the columns the mapping read, the picture's stored size, and a correction
        // that the card follows from staged to applied without the work being opened again.
        await tile.locator('.tile-open').click();
        const size = psql(db, "SELECT image_width_px || ' × ' || image_height_px FROM art_works WHERE source_id = 'H." + sought + "'");
        await page.getByText(size + ' pixels').waitFor();
        const dateCard = page.getByRole('region', { name: 'Date', exact: true });
        await dateCard.getByText("From the museum's record, field Date made").waitFor();
        await page.getByRole('region', { name: 'Medium', exact: true }).getByText("From the museum's record, field Medium").waitFor();
        await page.getByRole('region', { name: 'Title', exact: true }).getByText("From the museum's record, field Title").first().waitFor();
        await dateCard.getByRole('button', { name: 'Propose a correction…' }).click();
        const correction = page.getByRole('dialog', { name: 'Propose a correction' });
        await correction.getByLabel('New value').fill('c. 1790');
        await correction.getByLabel('Citation').fill('Harbour Society minutes, 1791');
        stepStart = performance.now();
        await correction.getByRole('button', { name: 'Save correction for review' }).click();
        await dateCard.getByText('Your correction — waiting for your review').waitFor();
        await page.getByText('1 change waiting in your workspace').waitFor();
        stepDone('correction staged, the bar counting it');
        await dateCard.getByText('The value in use stays until your correction is reviewed and added.').waitFor();
        expect(await dateCard.getByText('no curator or internet value stands beside it', { exact: false }).count()).toBe(0);
        await shoot(page, 'road-work-staged');
        stepStart = performance.now();
        await applyFromReviewBar(page, name, long ? 900_000 : 30_000);
        const applied = dateCard.locator('.field-value', { hasText: 'c. 1790' });
        await applied.getByText('In use').waitFor();
        stepDone('correction applied and shown in use');
        expect(await dateCard.getByText('Your correction — waiting for your review').count()).toBe(0);
        await dateCard.getByText("The curator's value is in use: a curator's value outranks the museum's.").waitFor();
        await shoot(page, 'road-work-applied');

        // Every etching selected, then one unticked: all but that one stay selected, and the
        // collection made from the selection holds them.
        await page.getByRole('button', { name: 'Back to previous screen' }).click();
        // Until the search has caught up with the bring-in, a count and a selection of the same
        // words may each see a different part of it.
        await page.getByText(/^Search is catching up/).waitFor({ state: 'detached', timeout: long ? 900_000 : 60_000 });
        stepDone('search caught up');
        // A misspelt word of the credit line, which the export writes with a comma after it: the
        // correction names the bare word and finds every work that holds it.
        await page.getByLabel('Search every word of every field').fill('societi');
        await page.getByText('Showing results for society', { exact: true }).waitFor();
        await page.getByText('Showing 1 – ' + grouped(Math.min(28, works)) + ' of ' + grouped(works)).waitFor();
        stepDone('corrected search');
        await page.getByLabel('Search every word of every field').fill('etching');
        const etchings = Array.from({ length: works }, (_, i) => i + 1).filter(etching);
        await page.getByText('Showing 1 – ' + grouped(Math.min(28, etchings.length)) + ' of ' + grouped(etchings.length)).waitFor();
        await page.getByRole('button', { name: 'Select these ' + grouped(etchings.length) }).click();
        const bar = page.getByRole('region', { name: 'Selection actions' });
        await bar.getByText(grouped(etchings.length) + ' selected').waitFor();
        stepDone('search and select all of it');
        const first = page.locator('.tile').first();
        const unticked = (await first.locator('.tile-title').textContent())!;
        await first.getByRole('button', { name: /^Select / }).click();
        await bar.getByText(grouped(etchings.length - 1) + ' selected').waitFor();
        expect(await first.getByRole('button', { name: /^Select / }).getAttribute('aria-pressed')).toBe('false');
        expect(await page.locator('.tile').nth(1).getByRole('button', { name: /^Select / }).getAttribute('aria-pressed')).toBe('true');
        await until(async () => bar.getByRole('button', { name: 'Add to collection…' }).isEnabled(), 'the saved selection');
        await shoot(page, 'road-selection');
        await bar.getByRole('button', { name: 'Add to collection…' }).click();
        const adding = page.getByRole('dialog', { name: 'Add ' + grouped(etchings.length - 1) + ' works to a collection' });
        await adding.getByLabel('Title of the new collection').fill('Harbour Etchings');
        await adding.getByRole('button', { name: 'Add for review' }).click();
        await adding.waitFor({ state: 'detached' });
        await applyFromReviewBar(page, name, long ? 900_000 : 30_000);
        stepDone('collection made and applied');
        expect(
          psql(db, "SELECT count(*) || ' ' || count(*) FILTER (WHERE w.title = '" + unticked + "') FROM collection_group_items i JOIN art_works w ON w.id = i.work_id"),
        ).toBe(etchings.length - 1 + ' 0');
        const members = etchings.filter((n) => titleOf(n) !== unticked);

        // The collection's wall shows the thumbnail of each work's file, a web address's too.
        await page.getByRole('button', { name: 'Collections', exact: true }).click();
        await page.getByRole('heading', { name: 'Harbour Etchings' }).waitFor();
        const wall = page.locator('.collection-wall .wall-tile');
        await wall.first().waitFor();
        // The titles of the tiles whose thumbnail has loaded, once no tile waits for its picture.
        const shownOnWall = () =>
          page.locator('.collection-wall').evaluate((box) => {
            const tiles = [...box.querySelectorAll('.wall-tile')];
            if (tiles.some((tile) => tile.textContent?.includes('needs an image'))) return [];
            return tiles
              .filter((tile) => [...tile.querySelectorAll('img.thumb')].some((img) => (img as HTMLImageElement).naturalWidth > 0))
              .map((tile) => tile.querySelector('.tile-title')?.textContent ?? '');
          });
        const addressed = (title: string) => members.some((n) => titleOf(n) === title && pictureName(n).startsWith('http:'));
        await until(async () => (await shownOnWall()).some(addressed), 'a web address shown by its thumbnail on the wall', long ? 120_000 : 30_000);
        stepDone('collection wall with its thumbnails');

        // A picture file taken away and the folders looked at again: the screen that counts
        // pictures follows the look without being opened again, and so does Completeness when it
        // comes back.
        const missing = members.find((n) => sendable(n) && pictureName(n).startsWith('http:'))!;
        const missingFile = join(pictureFolder, pictureName(missing));
        const lookAgain = () => invoke(page, 'settings_set', { patch: { pictures: { roots: [pictureFolder] } } });
        const lookEnded = async () => {
          await until(async () => !(await invoke<{ looking: boolean }>(page, 'picture_look')).looking, 'the look at the pictures', long ? 600_000 : 30_000);
          return performance.now();
        };
        const figure = page.locator('.figures').filter({ hasText: 'Ready for a release file' });
        await figure.getByText(/^[\d,]+ of [\d,]+$/).waitFor();
        renameSync(missingFile, missingFile + '.away');
        let asked = performance.now();
        await lookAgain();
        let ended = await lookEnded();
        lookFollowed.push(['the look itself (one file gone)', ended - asked]);
        await figure.getByText(/ · 1 need images$/).waitFor({ timeout: 30_000 });
        lookFollowed.push(['Collections: 1 need images', performance.now() - ended]);
        await page.getByRole('button', { name: 'Completeness', exact: true }).click();
        const imageGap = page.locator('.gap-row', { hasText: 'Image' });
        const withoutPicture = works - Array.from({ length: works }, (_, i) => i + 1).filter(pictured).length;
        await imageGap.getByText(grouped(withoutPicture + 1) + ' to fix').waitFor({ timeout: long ? 120_000 : 30_000 });
        renameSync(missingFile + '.away', missingFile);
        asked = performance.now();
        await lookAgain();
        ended = await lookEnded();
        lookFollowed.push(['the look itself (the file back)', ended - asked]);
        await imageGap.getByText(grouped(withoutPicture) + ' to fix').waitFor({ timeout: 30_000 });
        lookFollowed.push(['Completeness: Image to fix', performance.now() - ended]);
        stepDone('a picture taken away and back, the counts following each look');

        // Release files for the Apple TV app and the Website. The held works name their makers.
        await page.getByRole('button', { name: 'Release files', exact: true }).first().click();
        await page.getByRole('heading', { name: 'Preview each place' }).waitFor();
        const held = members.filter((n) => !sendable(n));
        await page.getByText(held.length + ' of the ' + grouped(members.length) + ' works may not be shown, and why').waitFor();
        const heldRows = page.getByRole('region', { name: 'Works that may not be shown' }).locator('tbody tr');
        await heldRows.first().waitFor();
        // The place cards show the collection's first pictures, a web address's among them.
        const website = page.locator('.place-tile', { hasText: 'Museum website' });
        await until(
          async () =>
            (await website.evaluate((tile) =>
              [...tile.querySelectorAll<HTMLImageElement>('img.thumb')].filter((img) => img.complete && img.naturalWidth > 0).length,
            )) === Math.min(3, members.length),
          'the covers on the Website card',
        );
        expect(await website.getByText('no picture').count()).toBe(0);
        stepDone('release files screen and its held works');
        // "Show more" until every held work is named, each listed once.
        const showMore = page.getByRole('button', { name: 'Show more', exact: true });
        while ((await showMore.count()) > 0) {
          const shown = await heldRows.count();
          await showMore.click();
          await until(async () => (await heldRows.count()) > shown || (await showMore.count()) === 0, 'more held works');
        }
        await page.getByText('all ' + held.length + ' named').waitFor();
        expect(await heldRows.count()).toBe(held.length);
        stepDone('every held work named');
        for (const row of await heldRows.all()) {
          const cells = await row.locator('td').allTextContents();
          const n = members.find((m) => titleOf(m) === cells[0]);
          expect(n, cells[0]).toBeDefined();
          expect(cells[1]).toBe(makerOf(n!));
        }
        for (const place of ['Guides', 'Mobile app', 'Google Play app']) {
          await page.getByRole('button', { name: place + ', selected' }).click();
        }
        await page.getByRole('button', { name: 'Write release files for Apple TV app and Website' }).click();
        const review = page.getByRole('dialog', { name: 'Review before anything is written' });
        await review.getByLabel('Type Harbour Etchings to apply').fill('Harbour Etchings');
        await review.getByRole('button', { name: 'Apply after review' }).click();
        await review.waitFor({ state: 'detached', timeout: long ? 600_000 : 60_000 });
        const liveTable = page.getByRole('region', { name: 'Release files written on this computer' });
        const liveRow = (place: string) => liveTable.getByRole('row').filter({ hasText: place });
        const sent = members.filter(sendable);
        for (const place of ['Apple TV app', 'Website']) {
          await liveRow(place).getByText(sent.length + ' written · ' + held.length + ' held').waitFor();
        }
        stepDone('release files written for two places');
        await shoot(page, 'road-release-files');

        // Withdrawn from the place the curator chooses, named in the review; the other place stays.
        await page.getByRole('button', { name: 'Withdraw Harbour Etchings from…' }).click();
        const choosing = page.getByRole('dialog', { name: 'Withdraw Harbour Etchings from which place?' });
        const prepareWithdrawal = choosing.getByRole('button', { name: 'Prepare the withdrawal' });
        expect(await prepareWithdrawal.isEnabled()).toBe(false);
        expect(await choosing.getByRole('radio').count()).toBe(2);
        await choosing.getByRole('radio', { name: 'Website' }).check();
        await shoot(page, 'road-withdraw-choice');
        await prepareWithdrawal.click();
        await review.locator('.plan-entry', { hasText: 'Harbour Etchings' }).getByText('No file for the Website').waitFor();
        expect(await review.getByText('Apple TV', { exact: false }).count()).toBe(0);
        await shoot(page, 'road-withdraw-review');
        await review.getByLabel('Type Harbour Etchings to apply').fill('Harbour Etchings');
        await review.getByRole('button', { name: 'Apply after review' }).click();
        await review.waitFor({ state: 'detached' });
        await liveRow('Website').waitFor({ state: 'detached' });
        await liveRow('Apple TV app').getByText(sent.length + ' written · ' + held.length + ' held').waitFor();
        expect(psql(db, "SELECT string_agg(place, ', ' ORDER BY place) FROM releases WHERE state = 'live'")).toBe('apple_tv');
        stepDone('withdrawn from one place');

        // The file on disk holds what the page says: the works written, the number held, and each
        // picture as it lies in the museum's folder.
        const releases = join(folder, 'releases');
        const live = psql(db, "SELECT file FROM releases WHERE state = 'live'");
        const file = JSON.parse(readFileSync(live.startsWith('/') ? live : join(releases, live), 'utf8')) as {
          held: number;
          works: { title: string; picture: { path: string } | null }[];
        };
        expect(file.held).toBe(held.length);
        expect(file.works.map((work) => work.title).sort()).toEqual(sent.map(titleOf).sort());
        for (const work of file.works) expect(existsSync(join(pictureFolder, work.picture!.path)), work.title).toBe(true);
        expect(readdirSync(releases).filter((entry) => entry.includes('website')).length).toBeLessThanOrEqual(1);

        // The bring-in undone from History, after the changes made since, newest first.
        await page.getByRole('button', { name: 'History', exact: true }).first().click();
        const changes = page.getByRole('table', { name: 'Changes' });
        const undoButtons = changes.getByRole('button', { name: 'Undo' });
        await undoButtons.first().waitFor();
        await shoot(page, 'road-history');
        const undone = changes.locator('.badge', { hasText: 'undone' });
        const alert = page.locator('main').getByRole('alert');
        // The five changes of the road: the bring-in, the correction, the collection, the release
        // files and the withdrawal (an undo is listed as a change of its own, above them).
        for (let change = 5; change >= 1; change -= 1) {
          const row = changes.getByRole('row').filter({ has: page.getByRole('cell', { name: 'change ' + change, exact: true }) });
          const before = await undone.count();
          await row.getByRole('button', { name: 'Undo' }).click();
          await until(
            async () => (await undone.count()) > before || (await alert.count()) > 0,
            'the undo',
            long ? 900_000 : 60_000,
          );
          if ((await alert.count()) > 0) await shoot(page, 'road-undo-refused');
          expect(await alert.allTextContents()).toEqual([]);
          stepDone('undo of change ' + change);
        }
        expect(psql(db, 'SELECT count(*) FROM art_works')).toBe('0');
        await page.locator('.nav-meta', { hasText: ' library · 0 works · ' }).waitFor();
        await shoot(page, 'road-undone');
        expect(refusals).toEqual([]);
        if (long) {
          for (const [what, ms] of steps) console.log('road ' + grouped(works) + ': ' + what + ' ' + (ms / 1000).toFixed(2) + ' s');
          for (const [what, ms] of lookFollowed) console.log('road ' + grouped(works) + ': pictures, ' + what + ' ' + (ms / 1000).toFixed(2) + ' s');
        }
      } finally {
        await browser.close();
      }
    },
    long ? 3_600_000 : 240_000,
  );
});
