// History after a bring-in that later changes build on: each change says what it did (a correction,
// a collection made, a release sent, a withdrawal), and the undo of the bring-in is refused with one
// line for each later change, collection and place in the way, in the words the screens use.
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { bringInCsv, command, firstWorks, invoke, needBesideServer, openBrowser, psql, startHost, watchRefusals, type Host } from './host';

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'mapping_list', 'work_hidden', 'picture_folders', 'undo'];

const header = 'ObjectID,Title,DisplayName,Dated,Classification,RightsType,EndDate,License,ImagePath';
const works = [
  '1,Sunflowers,Vincent van Gogh,1888,Painting,Public domain,1890,Public domain,',
  '2,The Starry Night,Vincent van Gogh,1889,Painting,Public domain,1890,Public domain,',
  '3,Water Lilies,Claude Monet,c. 1915,Painting,Public domain,1926,Public domain,',
  '4,Irises,Vincent van Gogh,1889,Painting,Public domain,1890,Public domain,',
];

let host: Host;
let browser: Awaited<ReturnType<typeof openBrowser>>;
let page: Page;
let refusals: string[];

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
  browser = await openBrowser('light');
  // The built-in mapping, seeded at start, also reads the works' licence, so they may be sent.
  const seeded = join(host.folder, 'support', 'mappings', 'tms-objects-csv', 'mapping.json');
  const mapping = JSON.parse(readFileSync(seeded, 'utf8')) as { fields: Record<string, unknown> };
  mapping.fields.license = { from: 'License', trim: true, empty_as_missing: true };
  writeFileSync(seeded, JSON.stringify(mapping, null, 2));
  // The library is made before the page is open, so no read of the starting page straddles its making.
  await command(host, 'library_create', { name: 'Undo Told', folder: join(host.folder, 'libraries', 'undo-told') });
  page = await browser.context.newPage();
  refusals = watchRefusals(page, expectedFailures);
  await page.goto(host.url + '/?token=' + host.token);
  await page.locator('.nav-bar').waitFor();
  const csv = join(host.folder, 'told.csv');
  writeFileSync(csv, [header, ...works].join('\n') + '\n');
  await bringInCsv(host, page, csv);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

async function promote(): Promise<void> {
  const plan = await invoke<{ hash: string }>(page, 'promotion_plan');
  await invoke(page, 'promote', { reviewedHash: plan.hash });
}

describe('History and an undo that later changes stand in the way of', () => {
  it('says what each change did and groups what blocks the undo by the change that made it', async () => {
    const listed = await firstWorks(page, {}, 10);
    expect(listed.length).toBe(4);
    const ids = ['Sunflowers', 'The Starry Night', 'Water Lilies', 'Irises'].map(
      (title) => listed.find((work) => work.title === title)!.id,
    );
    // Corrections of three works, then a collection of all four, sent to two places and withdrawn
    // from one: four later changes, each under the same label.
    for (const [index, field, value] of [
      [0, 'medium', 'Oil on canvas'],
      [1, 'medium', 'Oil on canvas'],
      [2, 'date_text', '1916'],
    ] as const) {
      await invoke(page, 'stage_correction', { workId: ids[index], field, value });
    }
    await promote();
    const groupId = randomUUID();
    await invoke(page, 'stage_group_upsert', {
      group: { group_id: groupId, kind: 'collection', slug: 'painters', title: 'Painters', blurb: null },
    });
    await invoke(page, 'stage_group_items', { groupId, workIdsInOrder: ids });
    await promote();
    await invoke(page, 'stage_send', { groupId, places: ['website', 'apple_tv'] });
    await promote();
    await invoke(page, 'stage_withdraw_release', { groupId, place: 'website' });
    await promote();

    await page.reload();
    await page.getByRole('button', { name: 'History', exact: true }).first().click();
    const table = page.getByRole('table', { name: 'Changes' });
    const row = (text: string) => table.getByRole('row').filter({ hasText: text });
    await row('collection “Painters” made').waitFor();
    await row('“Painters” sent to the Website and the Apple TV app').waitFor();
    await row('“Painters” withdrawn from the Website').waitFor();
    await table.getByRole('cell', { name: '3 facts written', exact: true }).waitFor();
    expect(await table.getByText('no work or fact changed').count()).toBe(0);

    // The bring-in's undo is refused: one line for the correction that changed its works again, one
    // for the collection that holds them, one for the place whose file carries them.
    await row('4 works in').getByRole('button', { name: 'Undo' }).click();
    const refusal = page.getByRole('alert').filter({ hasText: "can't be undone as it stands" });
    await refusal.waitFor();
    const lines = refusal.locator('li');
    await expect.poll(() => lines.count()).toBe(3);
    const texts = await lines.allInnerTexts();
    expect(texts[0]).toMatch(
      /^Changes from Review & add, applied .+: changed Date of 1 work, Medium of 2 works again — “Sunflowers”, “The Starry Night”, “Water Lilies”$/,
    );
    expect(texts).toContain(
      'The collection “Painters”: holds 4 works that this change added — “Irises”, “Sunflowers”, “The Starry Night” and 1 more',
    );
    expect(texts).toContain(
      'Release file for Apple TV app: 4 works written into it since this change — “Irises”, “Sunflowers”, “The Starry Night” and 1 more',
    );
    // No stored field name reaches the curator.
    expect(await refusal.innerText()).not.toMatch(/date_text|medium|was changed again later/);
    expect(refusals).toEqual([]);
  }, 240_000);

  it('refuses to undo a live collection until it is withdrawn, and withdraws a release whose collection is gone', async () => {
    const listed = await firstWorks(page, {}, 10);
    const ids = listed.slice(0, 2).map((work) => work.id);
    const made = async (title: string, slug: string) => {
      const groupId = randomUUID();
      await invoke(page, 'stage_group_upsert', { group: { group_id: groupId, kind: 'collection', slug, title, blurb: null } });
      await invoke(page, 'stage_group_items', { groupId, workIdsInOrder: ids });
      await promote();
      await invoke(page, 'stage_send', { groupId, places: ['website'] });
      await promote();
      return groupId;
    };
    await made('Mezzotints', 'mezzotints');
    const stranded = await made('Etchings', 'etchings');

    // The undo of the collection that is live is refused with the collection and the place named.
    await page.reload();
    await page.getByRole('button', { name: 'History', exact: true }).first().click();
    const table = page.getByRole('table', { name: 'Changes' });
    await table.getByRole('row').filter({ hasText: 'collection “Mezzotints” made' }).getByRole('button', { name: 'Undo' }).click();
    const refusal = page.getByRole('alert').filter({ hasText: "can't be undone as it stands" });
    await refusal.waitFor();
    expect(await refusal.locator('li').allInnerTexts()).toEqual([
      'The collection “Mezzotints”: is live on the Website; withdraw it there before undoing this change',
    ]);
    await refusal.getByText('Withdraw those release files on the Release files screen first.').waitFor();
    const database = (await invoke<{ info: { database: string } }>(page, 'library_status')).info.database;
    expect(psql(database, "SELECT count(*) FROM collection_groups WHERE title = 'Mezzotints'")).toBe('1');

    // A library left with a live release whose collection is gone lists it and withdraws it.
    psql(
      database,
      "BEGIN; SELECT set_config('trezzolane.group_apply', 'test', true); " +
        `DELETE FROM collection_group_items WHERE group_id = '${stranded}'; ` +
        `DELETE FROM collection_groups WHERE group_id = '${stranded}'; COMMIT;`,
    );
    await page.getByRole('button', { name: 'Release files', exact: true }).click();
    const live = page.getByRole('region', { name: 'Release files written on this computer' });
    const row = live.getByRole('row').filter({ hasText: 'Etchings' });
    await row.getByText('its collection is gone').waitFor();
    await row.getByRole('button', { name: 'Withdraw Etchings from Website' }).click();
    const review = page.getByRole('dialog', { name: 'Review before anything is written' });
    await review.getByLabel('Type Etchings to apply').fill('Etchings');
    await review.getByRole('button', { name: 'Apply after review' }).click();
    await review.waitFor({ state: 'detached' });
    await row.waitFor({ state: 'detached' });
    await live.getByRole('row').filter({ hasText: 'Mezzotints' }).waitFor();
    expect(psql(database, `SELECT count(*) FROM releases WHERE state = 'live' AND group_id = '${stranded}'`)).toBe('0');
    expect(refusals).toEqual([]);
  }, 240_000);

  it('offers no Undo for the undo of a Review & add change, and says why', async () => {
    const irises = (await firstWorks(page, {}, 10)).find((work) => work.title === 'Irises')!;
    await invoke(page, 'stage_correction', { workId: irises.id, field: 'medium', value: 'Oil on board' });
    const plan = await invoke<{ hash: string }>(page, 'promotion_plan');
    const promoted = await invoke<{ snapshot_id: string }>(page, 'promote', { reviewedHash: plan.hash });
    await invoke(page, 'promotion_rollback', { snapshotId: promoted.snapshot_id });

    await page.reload();
    await page.getByRole('button', { name: 'History', exact: true }).first().click();
    const rows = page.getByRole('table', { name: 'Changes' }).locator('tbody tr');
    await rows.first().getByText('An undo cannot itself be undone.').waitFor();
    expect(await rows.first().getByRole('button', { name: 'Undo' }).count()).toBe(0);
    await rows.nth(1).getByText('undone', { exact: true }).waitFor();
    // Asked all the same, the command refuses in a sentence and changes nothing.
    await expect(invoke(page, 'undo', { receiptId: 'rollback-' + promoted.snapshot_id })).rejects.toThrow(
      /cannot itself be undone/,
    );
  }, 120_000);
});
