// Switching libraries as a busy person does, from every screen: the switcher pressed five times,
// 300 ms apart and then as fast as the browser clicks, between a big library and a small one. When
// the clicks end, the library pressed last is the open one in the program and on every part of the
// page; no screen shows an error for the switch, nor anything of the other library; and the page
// asks nothing the program refuses for the switch.
import { randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { bringInCsv, firstWorks, invoke, needBesideServer, openBrowser, quiet, startHost, until, watchRefusals, type Host } from './host';

// Failed answers of this build that have nothing to do with the switch.
const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'mapping_list', 'work_hidden', 'picture_folders'];

const header = 'ObjectID,Title,DisplayName,Dated,Classification,RightsType,EndDate,License,ImagePath';
const bigWorks = 300;
const smallWorks = 20;

interface Library {
  id: string;
  name: string;
  works: number;
  // A text that only this library's screens show.
  mark: RegExp;
}

let host: Host;
let browser: Awaited<ReturnType<typeof openBrowser>>;
let page: Page;
let refusals: string[];
let big: Library;
let small: Library;

function csvOf(prefix: string, count: number): string {
  const rows = Array.from({ length: count }, (_, i) => `${i + 1},${prefix} ${i + 1},Maker ${i + 1},1890,Painting,,,,`);
  return [header, ...rows].join('\n') + '\n';
}

async function promote(on: Page): Promise<void> {
  const plan = await invoke<{ hash: string }>(on, 'promotion_plan');
  await invoke(on, 'promote', { reviewedHash: plan.hash });
}

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
  browser = await openBrowser('dark');
  // The libraries are made and filled through commands on a page of their own, before the page
  // under test is open: a switch made behind that page's back is not what this test is about.
  const setup = await browser.context.newPage();
  await setup.goto(host.url + '/?token=' + host.token);
  await setup.locator('.nav-bar').waitFor();
  const made = async (name: string, folder: string, prefix: string, count: number): Promise<string> => {
    const info = await invoke<{ id: string }>(setup, 'library_create', { name, folder: join(host.folder, 'libraries', folder) });
    const csv = join(host.folder, folder + '.csv');
    writeFileSync(csv, csvOf(prefix, count));
    await bringInCsv(host, setup, csv);
    return info.id;
  };
  const bigId = await made('Harbour Museum', 'harbour', 'Tidewater study', bigWorks);
  // The big library's own collection, for Collections and Release files to show.
  const ids = (await firstWorks(setup, {}, 30)).map((work) => work.id);
  const groupId = randomUUID();
  await invoke(setup, 'stage_group_upsert', {
    group: { group_id: groupId, kind: 'collection', slug: 'tidewater-favourites', title: 'Tidewater favourites', blurb: null },
  });
  await invoke(setup, 'stage_group_items', { groupId, workIdsInOrder: ids });
  await promote(setup);
  const smallId = await made('Lantern Hall', 'lantern', 'Ember sketch', smallWorks);
  await invoke(setup, 'library_open', { id: bigId });
  await setup.close();
  big = { id: bigId, name: 'Harbour Museum', works: bigWorks, mark: /Tidewater/ };
  small = { id: smallId, name: 'Lantern Hall', works: smallWorks, mark: /Ember sketch/ };

  page = await browser.context.newPage();
  refusals = watchRefusals(page, expectedFailures);
  await page.goto(host.url + '/?token=' + host.token);
  await page.locator('.nav-bar h1', { hasText: big.name }).waitFor();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

const nav = (name: string) => page.locator('.sidebar-buttons').getByRole('button', { name, exact: true });

// The switcher, open.
async function switcher() {
  // The sidebar's own region: Settings has a region of that name too.
  const panel = page.locator('nav.sidebar').getByRole('region', { name: 'Libraries' });
  if ((await panel.count()) === 0) await page.getByRole('button', { name: 'Libraries', exact: true }).click();
  await panel.waitFor();
  return panel;
}

// Presses the rows of `order` in turn, `gap` ms apart (0: as fast as the browser clicks). Between
// the presses the switcher never shows a count beside a library it is not the count of.
async function pressInTurn(order: Library[], gap: number): Promise<void> {
  const panel = await switcher();
  for (const [index, library] of order.entries()) {
    if (index > 0 && gap > 0) await new Promise((resolve) => setTimeout(resolve, gap));
    await panel.locator('.switcher-row', { hasText: library.name }).click();
    for (const row of [big, small]) {
      const line = await panel.locator('.switcher-row', { hasText: row.name }).textContent();
      if (line?.includes('open now') === true) {
        expect(line, 'the switcher while switching').toContain(row.works.toLocaleString('en-US') + ' works · open now');
      }
    }
  }
}

// What the page and the program show of the open library, as one line to compare.
async function shown(open: Library, other: Library): Promise<string[]> {
  const panel = await switcher();
  const wrong: string[] = [];
  const current = (await invoke<{ current: string }>(page, 'library_list')).current;
  if (current !== open.id) wrong.push('the program has ' + (current === other.id ? other.name : current) + ' open');
  const openRow = await panel.locator('.switcher-row', { hasText: open.name }).textContent();
  if (!openRow?.includes(open.works.toLocaleString('en-US') + ' works · open now')) wrong.push('switcher row: ' + openRow);
  const otherRow = await panel.locator('.switcher-row', { hasText: other.name }).textContent();
  if (otherRow?.includes('open now') !== false) wrong.push('switcher row: ' + otherRow);
  const title = await page.locator('.nav-bar h1').textContent();
  if (!title?.startsWith(open.name)) wrong.push('title: ' + title);
  const meta = await page.locator('.nav-bar .nav-meta').textContent();
  if (!meta?.includes(open.works.toLocaleString('en-US') + ' works')) wrong.push('meta: ' + meta);
  for (const alert of await page.getByRole('alert').allTextContents()) wrong.push('alert: ' + alert);
  const text = (await page.locator('main.screen').textContent()) ?? '';
  if (other.mark.test(text)) wrong.push('the screen shows ' + other.name + "'s " + other.mark.source);
  if (/Loading|Opening/.test(text)) wrong.push('still loading');
  return wrong;
}

// Once the clicks have ended, the page settles on `open` and stays there.
async function settlesOn(open: Library, other: Library, from: string): Promise<void> {
  let wrong: string[] = [];
  await until(async () => (wrong = await shown(open, other)).length === 0, from + ': ' + open.name + ' shown', 60_000).catch(
    () => {
      throw new Error(from + ', ending on ' + open.name + ': ' + wrong.join(' | '));
    },
  );
  await quiet(page);
  expect(await shown(open, other), from + ', ending on ' + open.name + ', a moment later').toEqual([]);
  expect(refusals, from).toEqual([]);
}

// Each screen with something of the big library on it.
const screens: [string, () => Promise<void>][] = [
  ['Library', async () => {
    await nav('Library').click();
    await page.locator('.tile-title', { hasText: 'Tidewater study' }).first().waitFor();
  }],
  ['Work', async () => {
    await nav('Library').click();
    await page.locator('.tile-open', { hasText: 'Tidewater study' }).first().click();
    await page.locator('.nav-bar h1', { hasText: '/ Work' }).waitFor();
    await page.getByText('Maker', { exact: false }).first().waitFor();
  }],
  ['Collections', async () => {
    await nav('Collections').click();
    await page.getByRole('heading', { name: 'Tidewater favourites' }).waitFor();
  }],
  ['Release files', async () => {
    await nav('Collections').click();
    await page.getByRole('heading', { name: 'Tidewater favourites' }).waitFor();
    await page.getByRole('button', { name: 'Write a release file for this collection' }).click();
    await page.getByText(/^Release files · Tidewater favourites · 30 works/).waitFor();
  }],
  ['Completeness', async () => {
    await nav('Completeness').click();
    await page.locator('main.screen', { hasText: '300' }).waitFor();
  }],
  ['Bring in', async () => {
    await nav('Bring in').click();
    await page.getByRole('heading', { name: "Bring in the museum's records" }).waitFor();
  }],
  ['History', async () => {
    await nav('History').click();
    await page.locator('main.screen', { hasText: 'Tidewater favourites' }).waitFor();
  }],
  ['Enrich', async () => {
    await nav('Enrich').click();
    await page.locator('main.screen h2').first().waitFor();
  }],
  ['Settings', async () => {
    await nav('Settings').click();
    await page.getByRole('heading', { name: 'The curator' }).waitFor();
  }],
];

describe('switching libraries from every screen', () => {
  it.each(screens)('the last click wins from %s, at a person’s speed and faster', async (name, showBig) => {
    // Each screen starts from the big library, whatever the one before left.
    if ((await invoke<{ current: string }>(page, 'library_list')).current !== big.id) {
      await pressInTurn([big], 0);
      await until(async () => (await shown(big, small)).length === 0, 'the big library open again', 60_000);
    }
    refusals.length = 0;
    await showBig();
    expect(await shown(big, small), name + ', before').toEqual([]);
    await pressInTurn([small, big, small, big, small], 300);
    await settlesOn(small, big, name + ' at 300 ms');
    await pressInTurn([big, small, big, small, big], 0);
    await settlesOn(big, small, name + ' as fast as the browser clicks');
  });
});
