// A send left in the workspace, then a rights change made on the Work screen: Review & add names,
// for the send, the figure of the release file that applying the two then writes.
import { randomUUID } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { bringInCsv, firstWorks, invoke, needBesideServer, openBrowser, startHost, watchRefusals, type Host } from './host';

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'mapping_list', 'work_hidden', 'picture_folders'];

// Six works whose rights the museum's record gives as public domain; the last has no licence, so
// it is held.
const header = 'ObjectID,Title,DisplayName,Dated,Classification,RightsType,EndDate,License,ImagePath';
const works = [
  '1,Harbour at Dawn,Anna Vos,1871,Painting,Public domain,1890,Public domain,',
  '2,The Mill,Jan Smit,1874,Painting,Public domain,1901,Public domain,',
  '3,Dunes near Haarlem,Anna Vos,1880,Painting,Public domain,1890,Public domain,',
  '4,Winter Canal,Pieter Raes,1885,Painting,Public domain,1911,Public domain,',
  '5,Fishing Boats,Jan Smit,1879,Painting,Public domain,1901,Public domain,',
  '6,Night Market,Pieter Raes,1888,Painting,Public domain,1911,,',
];
const name = 'Figure Road';

let host: Host;
let browser: Awaited<ReturnType<typeof openBrowser>>;
let page: Page;
let refusals: string[];
let folder: string;

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
  browser = await openBrowser('light');
  page = await browser.context.newPage();
  refusals = watchRefusals(page, expectedFailures);
  await page.goto(host.url + '/?token=' + host.token);
  await page.locator('.nav-bar').waitFor();
  // The built-in mapping, seeded at start, also reads the works' licence, so they may be sent.
  const seeded = join(host.folder, 'support', 'mappings', 'tms-objects-csv', 'mapping.json');
  const mapping = JSON.parse(readFileSync(seeded, 'utf8')) as { fields: Record<string, unknown> };
  mapping.fields.license = { from: 'License', trim: true, empty_as_missing: true };
  writeFileSync(seeded, JSON.stringify(mapping, null, 2));
  folder = join(host.folder, 'libraries', 'figure-road');
  await invoke(page, 'library_create', { name, folder });
  const csv = join(host.folder, 'figure.csv');
  writeFileSync(csv, [header, ...works].join('\n') + '\n');
  await bringInCsv(host, page, csv);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

describe('the review of a send staged before a rights change', () => {
  it('names the figure of the file the apply writes', async () => {
    const listed = await firstWorks(page, {}, 10);
    expect(listed.length).toBe(6);
    const groupId = randomUUID();
    await invoke(page, 'stage_group_upsert', {
      group: { group_id: groupId, kind: 'collection', slug: 'harbours', title: 'Harbours', blurb: null },
    });
    await invoke(page, 'stage_group_items', { groupId, workIdsInOrder: listed.map((work) => work.id) });
    const grouped = await invoke<{ hash: string }>(page, 'promotion_plan');
    await invoke(page, 'promote', { reviewedHash: grouped.hash });

    // The send is staged as the Release files screen stages it and left there; then The Mill is
    // made restricted on its Work screen.
    await invoke(page, 'stage_send', { groupId, places: ['mobile_app'] });
    await page.reload();
    await page.getByRole('button', { name: 'Library', exact: true }).click();
    await page.getByText('Showing 1 – 6 of 6').waitFor();
    await page.locator('.tile', { hasText: 'The Mill' }).locator('.tile-open').click();
    await page.getByRole('heading', { name: 'The Mill', exact: true }).waitFor();
    const rights = page.getByRole('region', { name: 'Rights', exact: true });
    await rights.getByRole('button', { name: 'Propose a correction…' }).click();
    const correction = page.getByRole('dialog', { name: 'Propose a correction' });
    await correction.getByLabel('New value').selectOption({ label: 'Restricted' });
    await correction.getByRole('button', { name: 'Save correction for review' }).click();
    await correction.waitFor({ state: 'detached' });

    // Review & add counts the send with the rights change: four written, The Mill and Night Market
    // held.
    await page.getByRole('button', { name: 'Review & add' }).click();
    const review = page.getByRole('dialog', { name: 'Review what would change' });
    await review.locator('.plan-entry', { hasText: 'Rights becomes restricted' }).waitFor();
    await review.getByText('Writes a release file for the Mobile app · 4 written · 2 held').waitFor();
    await review.getByLabel('Type ' + name + ' to apply').fill(name.toLowerCase());
    await review.getByRole('button', { name: 'Apply these changes' }).click();
    await review.getByText(/^Added to the collection\./).waitFor({ timeout: 30_000 });

    // The file written holds exactly those works.
    const files = readdirSync(join(folder, 'releases')).filter((file) => file.startsWith('harbours.'));
    expect(files.length).toBe(1);
    const file = JSON.parse(readFileSync(join(folder, 'releases', files[0]!), 'utf8')) as {
      held: number;
      works: { title: string }[];
    };
    expect(file.works.map((work) => work.title).sort()).toEqual(['Dunes near Haarlem', 'Fishing Boats', 'Harbour at Dawn', 'Winter Canal']);
    expect(file.held).toBe(2);
    expect(refusals).toEqual([]);
  }, 120_000);
});
