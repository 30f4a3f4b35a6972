// A curator's road without traps, in Chromium against the test host and the beside server: works
// added to a collection from two screens before one apply, a saved correction shown on its work, a
// selection still usable after a reviewed bulk change, a work's every field and the way back to the
// same search, and a large bring-in whose bar moves with the file and whose review leads with works.
import { randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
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
  needBesideServer,
  openBrowser,
  psql,
  runAsWriter,
  startHost,
  testRequest,
  until,
  usePictureFolder,
  watchRefusals,
  type Host,
} from './host';

// Failed answers this build is expected to see: the walk-through question, and commands the
// program does not answer yet.
const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'mapping_list', 'work_hidden'];

const name = 'Road Mend';
const header = 'ObjectID,Title,DisplayName,Dated,Classification,ImagePath';
const works = [
  '1,Sunflowers,Vincent van Gogh,1888,Painting,sunflowers.jpg',
  '2,The Starry Night,Vincent van Gogh,1889,Painting,starry.jpg',
  '3,Water Lilies,Claude Monet,c. 1915,Painting,lilies.jpg',
  '4,Irises,Vincent van Gogh,1889,Painting,irises.jpg',
];

let host: Host;
let browser: Awaited<ReturnType<typeof openBrowser>>;
let page: Page;
let refusals: string[];
let database: string;
const ids = new Map<string, string>();

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
  browser = await openBrowser('dark');
  // The library is made before the page is open, so no read of the starting page straddles its making.
  const made = await command<{ database: string }>(host, 'library_create', {
    name,
    folder: join(host.folder, 'libraries', 'road-mend'),
  });
  database = made.database;
  page = await browser.context.newPage();
  refusals = watchRefusals(page, expectedFailures);
  await page.goto(host.url + '/?token=' + host.token);
  await page.locator('.nav-bar').waitFor();
  const csv = join(host.folder, 'road.csv');
  writeFileSync(csv, [header, ...works].join('\n') + '\n');
  await usePictureFolder(host, page, join(host.folder, 'road-mend-pictures'), ['1.jpg', '2.jpg', '3.jpg', '4.jpg']);
  await bringInCsv(host, page, csv);
  runAsWriter(database, "UPDATE art_works SET has_picture = true, picture_path = source_id || '.jpg'");
  for (const work of await firstWorks(page, {}, 10)) ids.set(work.title, work.id);
  await page.reload();
  await page.getByText('Showing 1 – 4 of 4').waitFor();
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

const tile = (title: string) => page.locator('.tile', { hasText: title });

async function openWork(title: string): Promise<void> {
  await tile(title).locator('.tile-open').click();
  await page.getByRole('heading', { name: title, exact: true }).waitFor();
}

async function backToLibrary(): Promise<void> {
  await page.getByRole('button', { name: 'Back to previous screen' }).click();
  await page.locator('.nav-bar h1', { hasText: 'Library' }).waitFor();
}

async function stagedItems(groupId: string): Promise<string[] | null> {
  const status = await invoke<{ changes: { change: { op: string; group_id?: string; work_ids_in_order?: string[] } }[] }>(
    page,
    'workspace_status',
  );
  const items = status.changes.find((entry) => entry.change.op === 'GroupSetItems' && entry.change.group_id === groupId);
  return items?.change.work_ids_in_order ?? null;
}

const id = (title: string) => ids.get(title)!;

describe("a curator's road", () => {
  it('keeps every addition to a collection staged from two screens before one apply, in order', async () => {
    // The collection "Keep" holds Sunflowers.
    const groupId = randomUUID();
    await invoke(page, 'stage_group_upsert', {
      group: { group_id: groupId, kind: 'collection', slug: 'keep', title: 'Keep', blurb: null },
    });
    await invoke(page, 'stage_group_items', { groupId, workIdsInOrder: [id('Sunflowers')] });
    const plan = await invoke<{ hash: string }>(page, 'promotion_plan');
    await invoke(page, 'promote', { reviewedHash: plan.hash });

    // Water Lilies from its Work screen…
    await openWork('Water Lilies');
    await page.getByRole('button', { name: 'Add to a collection…' }).click();
    const adding = page.getByRole('dialog', { name: 'Add to a collection' });
    await adding.getByRole('option', { name: 'Keep' }).waitFor({ state: 'attached' });
    await adding.getByLabel('Collection').selectOption({ label: 'Keep' });
    await adding.getByRole('button', { name: 'Save membership change for review' }).click();
    const review = page.getByRole('dialog', { name: 'Review before anything is written' });
    await review.getByRole('button', { name: 'Cancel' }).click();
    expect(await stagedItems(groupId)).toEqual([id('Sunflowers'), id('Water Lilies')]);

    // … then Irises from the Collections drawer: the first addition stays.
    await page.getByRole('button', { name: 'Collections', exact: true }).click();
    await page.getByRole('heading', { name: 'Keep' }).waitFor();
    await page.getByRole('button', { name: 'Add from library' }).click();
    const drawer = page.getByRole('region', { name: 'Add from library' });
    await drawer.getByRole('button', { name: 'Irises' }).click();
    await page.getByRole('button', { name: 'Add the selected works' }).click();
    await until(async () => (await stagedItems(groupId))?.length === 3, 'the second addition');
    expect(await stagedItems(groupId)).toEqual([id('Sunflowers'), id('Water Lilies'), id('Irises')]);

    await applyFromReviewBar(page, name);
    await page.reload();
    await page.getByRole('heading', { name: 'Keep' }).waitFor();
    await until(
      async () =>
        (await page.locator('.collection-wall .wall-tile .tile-title').allTextContents()).join() ===
        'Sunflowers,Water Lilies,Irises',
      'the applied order',
    );
    expect(refusals).toEqual([]);
  });

  it('shows a saved correction on its work, and keeps the selection after a reviewed bulk change', async () => {
    await page.getByRole('button', { name: 'Library', exact: true }).click();
    await page.getByText('Showing 1 – 4 of 4').waitFor();
    await openWork('Sunflowers');
    const dateCard = page.getByRole('region', { name: 'Date' });
    await dateCard.getByRole('button', { name: 'Propose a correction…' }).click();
    const correction = page.getByRole('dialog', { name: 'Propose a correction' });
    await correction.getByLabel('New value').fill('1890');
    await correction.getByLabel('Citation').fill('Letter');
    await correction.getByRole('button', { name: 'Save correction for review' }).click();
    await correction.waitFor({ state: 'detached' });

    // The staged value stands beside the one in use, waiting, with the way to the review.
    const staged = dateCard.locator('.field-value.staged');
    await staged.getByText('1890', { exact: true }).waitFor();
    await staged.getByText('Waiting for review').waitFor();
    expect(await dateCard.locator('.field-value', { hasText: '1888' }).getByText('In use').count()).toBe(1);
    await page
      .getByRole('status')
      .getByText('You propose the date 1890, citing Letter. Nothing changes until it is reviewed and added in Review & add.')
      .waitFor();
    await staged.getByRole('button', { name: 'Review and add…' }).click();
    const reviewAndAdd = page.getByRole('dialog', { name: 'Review what would change' });
    await reviewAndAdd.locator('.plan-entry').first().waitFor();
    // The review leads with the works it changes.
    await reviewAndAdd.getByText('0 new works, 1 work changed and 0 left as they are.').waitFor();
    await page.keyboard.press('Escape');
    await reviewAndAdd.waitFor({ state: 'detached' });

    // Two works ticked, the correction reviewed as a bulk change and discarded.
    await backToLibrary();
    for (const title of ['Sunflowers', 'The Starry Night']) {
      await tile(title).getByRole('button', { name: 'Select ' + title }).click();
    }
    const bar = page.getByRole('region', { name: 'Selection actions' });
    await bar.getByText('2 selected').waitFor();
    const addToCollection = bar.getByRole('button', { name: 'Add to collection…' });
    await until(async () => addToCollection.isEnabled(), 'the saved selection');
    await bar.getByRole('button', { name: 'Run enrich ▾' }).click();
    await bar.getByRole('menuitem', { name: 'Review this change…' }).click();
    const bulk = page.getByRole('region', { name: 'Review before anything is written' });
    await bulk.getByText('Sets Date to “1890” on 2 works.').waitFor();
    await bulk.getByText('0 new works, 2 works changed and 0 left as they are.').waitFor();
    await bulk.getByRole('button', { name: 'Discard' }).click();
    await bulk.waitFor({ state: 'detached' });

    // The same ticks still go into a collection.
    await bar.getByText('2 selected').waitFor();
    await until(async () => addToCollection.isEnabled(), 'the selection made anew');
    await addToCollection.click();
    const dialog = page.getByRole('dialog', { name: 'Add 2 works to a collection' });
    await dialog.getByRole('radio', { name: 'Keep' }).check();
    await dialog.getByRole('button', { name: 'Add for review' }).click();
    await bar
      .getByText('2 works added to “Keep” for review. They reach the collection when you apply them from Review & add.')
      .waitFor();

    // Applied, the curator's value is in use and no longer waits.
    await applyFromReviewBar(page, name);
    await openWork('Sunflowers');
    const applied = dateCard.locator('.field-value', { hasText: '1890' });
    await applied.getByText('In use').waitFor();
    await applied.getByText('Set by the curator').waitFor();
    expect(await dateCard.locator('.field-value').getByText(/waiting/i).count()).toBe(0);
    await backToLibrary();
    expect(refusals).toEqual([]);
  });

  it('shows every field of a work, and goes back to the same search', async () => {
    const search = page.getByLabel('Search every word of every field');
    await search.fill('Irises');
    await page.getByText('Showing 1 – 1 of 1').waitFor();
    await openWork('Irises');
    await page.getByRole('region', { name: 'Classification', exact: true }).getByText('Painting').waitFor();
    await page.getByRole('region', { name: 'Picture', exact: true }).getByText('irises.jpg').waitFor();
    expect(await page.getByRole('region', { name: 'picture_path' }).count()).toBe(0);
    await backToLibrary();
    await page.getByText('Showing 1 – 1 of 1').waitFor();
    expect(await search.inputValue()).toBe('Irises');
    await search.fill('');
    await page.getByText('Showing 1 – 4 of 4').waitFor();
    expect(refusals).toEqual([]);
  });

  it('stamps an applied correction with the curator name the settings hold when it is applied', async () => {
    await invoke(page, 'settings_set', { patch: { curator: { name: 'Ada Example' } } });
    const work = id('The Starry Night');
    await invoke(page, 'stage_correction', { workId: work, field: 'medium', value: 'Oil on canvas' });
    const plan = await invoke<{ hash: string }>(page, 'promotion_plan');
    await invoke(page, 'promote', { reviewedHash: plan.hash });
    // The work's id in another of its forms names the same work.
    const record = await invoke<{
      work: { id: string };
      fields: { field: string; values: { value: unknown; actor: string | null }[] }[];
    }>(page, 'work_record', { id: '{' + work.toUpperCase() + '}' });
    expect(record.work.id).toBe(work);
    const medium = record.fields.find((field) => field.field === 'medium');
    expect(medium?.values.find((value) => value.value === 'Oil on canvas')?.actor).toBe('curator:Ada Example');
    expect(refusals).toEqual([]);
  });

  it('moves the bring-in bar with the file, and leads the review with works', async () => {
    // 50,000 records: the first four again (Sunflowers retitled; the others with only an unmapped
    // column new), then new works.
    const csv = join(host.folder, 'large.csv');
    const lines = [header + ',Notes'];
    for (const line of works) lines.push(line.replace('Sunflowers', 'Sunflowers in 1888') + ',seen');
    for (let n = 5; n <= 50_000; n += 1) lines.push(n + ',Study ' + n + ',Unknown maker,' + (1800 + (n % 100)) + ',Drawing,,');
    writeFileSync(csv, lines.join('\n') + '\n');

    const waitingOnLocks = () =>
      Number(psql(database, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"));
    const shown = async () => Number(await page.getByRole('progressbar').getAttribute('aria-valuenow'));
    const seen: number[] = [];

    // Each batch is held at the source records until the run is asked to pause, so it stops at a
    // known place every time.
    let release = await holdLock(database, 'LOCK TABLE source_records IN SHARE MODE', 'the source records');
    await testRequest(host, '/test/pick', { path: csv });
    await invoke(page, 'file_pick');
    await invoke(page, 'import_start', { mappingId: 'tms-objects-csv', location: csv, readerKind: null, table: null });
    await page.getByRole('button', { name: 'Bring in', exact: true }).click();
    await page.getByRole('heading', { name: 'A bring-in is not finished' }).waitFor({ timeout: 90_000 });
    for (let round = 0; round < 3; round += 1) {
      if (round > 0) {
        release = await holdLock(database, 'LOCK TABLE source_records IN SHARE MODE', 'the source records');
        await page.getByRole('button', { name: 'Pick up where it left off' }).click();
        await page.getByRole('button', { name: 'Pause the intake' }).waitFor();
      }
      await until(async () => waitingOnLocks() >= 1, 'the batch held');
      await page.getByRole('button', { name: 'Pause the intake' }).click();
      release();
      await page.getByText('paused — pick up when you are ready').waitFor();
      await until(async () => (await page.getByRole('progressbar').count()) === 1 && (await shown()) > (seen.at(-1) ?? 0), 'the bar to move');
      seen.push(await shown());
    }
    expect(seen.every((value) => value > 0 && value < 100)).toBe(true);
    expect(new Set(seen).size).toBe(3);
    await page.getByText(/^[\d,]+ records read · taken in/).waitFor();

    await page.getByRole('button', { name: 'Pick up where it left off' }).click();
    await page.getByText('ready — waiting for your review').waitFor({ timeout: 120_000 });
    expect(await shown()).toBe(100);
    const reviewCard = page.getByRole('region', { name: 'Review', exact: true });
    await reviewCard.getByText('49,996 new works, 1 work changed and 3 left as they are.').waitFor();
    // The sample shows whole works, with fields named as the screens name them.
    const sample = reviewCard.locator('.sample-table');
    await sample.getByRole('rowheader', { name: 'Sunflowers' }).waitFor();
    await sample.getByRole('cell', { name: 'Artist', exact: true }).first().waitFor();
    expect(await sample.getByRole('cell', { name: 'artist_display' }).count()).toBe(0);
    expect(await sample.locator('tbody.sample-work').count()).toBeGreaterThanOrEqual(12);
    await page.getByRole('button', { name: 'Discard' }).click();
    expect(refusals).toEqual([]);
  }, 300_000);
});
