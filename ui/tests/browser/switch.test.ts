// Switching libraries as a busy person does, from every screen: the switcher pressed five times,
// 300 ms apart and then as fast as the browser clicks, between a big library and a small one. When
// the clicks end, the library pressed last is the open one in the program and on every part of the
// page; no screen shows an error for the switch, nor anything of the other library; and the page
// asks nothing the program refuses for the switch.
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page, Request } from 'playwright-core';
import {
  bringInCsv,
  firstWorks,
  holdLock,
  invoke,
  needBesideServer,
  openBrowser,
  quiet,
  startHost,
  testRequest,
  until,
  watchRefusals,
  type Host,
} from './host';

// Failed answers of this build that have nothing to do with the switch.
const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'mapping_list', 'work_hidden', 'picture_folders'];

const header = 'ObjectID,Title,DisplayName,Dated,Classification,RightsType,EndDate,License,ImagePath';
// By hand, at a museum's size (docs/building.md, "Long runs by hand"): TC_ROAD_WORKS works in the
// big library, with titles and makers of real length; its openings are as slow as they are, a
// bring-in of the same export with every record changed reads beside the presses, and a restore
// runs beside them at the end. Each settling's time is printed.
const roadWorks = Number(process.env.TC_ROAD_WORKS ?? '0');
const long = roadWorks > 0;
const bigWorks = long ? roadWorks : 300;
const smallWorks = 20;
const settled: [string, number][] = [];
// Reads the program refused for a switch after they had run longer than a switch waits for the reads
// under way (the page's 5 s): the switch overtakes them and the page asks them again.
const readsWaitMs = 5000;
const overtaken: string[] = [];

interface Library {
  id: string;
  name: string;
  database: string;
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

const subjects = [
  'with fishing boats drawn up on the shingle and nets hung out to dry in the evening light',
  'seen from the old sea wall, a storm gathering over the estuary beyond the lighthouse',
  'the customs house and the warehouses along the quay, with figures unloading a barge',
  'in winter, the basin frozen over and skaters gathered near the swing bridge',
];

// The records of a library: short ones, or at a museum's size ones of real length; `night` changes
// every record (a bring-in of the next night's export).
function csvOf(prefix: string, count: number, night = 1): string {
  const rows = Array.from({ length: count }, (_, i) => {
    const n = i + 1;
    if (!long) return `${n},${prefix} ${n},Maker ${n},1890,Painting,,,,`;
    const title = `"${prefix} ${n}, ${subjects[n % subjects.length]!} (sheet ${night})"`;
    const maker = `"Maker ${n} (Dutch, ${1600 + (n % 200)}–${1660 + (n % 200)}), and workshop"`;
    return `${n},${title},${maker},c. ${1620 + (n % 200)},Drawing,,,,`;
  });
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
  const made = async (name: string, folder: string, prefix: string, count: number) => {
    const info = await invoke<{ id: string; database: string }>(setup, 'library_create', {
      name,
      folder: join(host.folder, 'libraries', folder),
    });
    const csv = join(host.folder, folder + '.csv');
    writeFileSync(csv, csvOf(prefix, count));
    await bringInCsv(host, setup, csv, long ? 3_600_000 : 20_000);
    return info;
  };
  const bigMade = await made('Harbour Museum', 'harbour', 'Tidewater study', bigWorks);
  // The big library's own collection, for Collections and Release files to show.
  const ids = (await firstWorks(setup, {}, 30)).map((work) => work.id);
  const groupId = randomUUID();
  await invoke(setup, 'stage_group_upsert', {
    group: { group_id: groupId, kind: 'collection', slug: 'tidewater-favourites', title: 'Tidewater favourites', blurb: null },
  });
  await invoke(setup, 'stage_group_items', { groupId, workIdsInOrder: ids });
  await promote(setup);
  const smallMade = await made('Lantern Hall', 'lantern', 'Ember sketch', smallWorks);
  await invoke(setup, 'library_open', { id: bigMade.id });
  await setup.close();
  big = { ...bigMade, name: 'Harbour Museum', works: bigWorks, mark: /Tidewater/ };
  small = { ...smallMade, name: 'Lantern Hall', works: smallWorks, mark: /Ember sketch/ };

  page = await browser.context.newPage();
  refusals = watchRefusals(page, expectedFailures);
  // A read the program refused because another library opened while it ran is answered 202, which
  // the browser logs nowhere: the page asks none that straddles a switch it makes, but for one still
  // running when the switch stopped waiting for it (at a museum's size, a review's plan can).
  const asked = new Map<Request, number>();
  page.on('request', (request) => asked.set(request, Date.now()));
  page.on('response', (response) => {
    const since = asked.get(response.request());
    asked.delete(response.request());
    if (response.status() !== 202) return;
    const ran = since === undefined ? 0 : Date.now() - since;
    if (ran > readsWaitMs) overtaken.push(response.url() + ' after ' + (ran / 1000).toFixed(1) + ' s');
    else refusals.push('refused for a switch: ' + response.url());
  });
  await page.goto(host.url + '/?token=' + host.token);
  await page.locator('.nav-bar h1', { hasText: big.name }).waitFor();
  if (long) {
    // The next night's export, read into the big library while the switcher is pressed.
    const csv = join(host.folder, 'harbour-2.csv');
    writeFileSync(csv, csvOf('Tidewater study', bigWorks, 2));
    await testRequest(host, '/test/pick', { path: csv });
    await invoke(page, 'file_pick');
    await invoke(page, 'import_start', { mappingId: 'tms-objects-csv', location: csv, readerKind: null, table: null });
  }
}, long ? 7_200_000 : 180_000);

afterAll(async () => {
  if (long) {
    console.log('from the last press to the page settled on the library pressed last:');
    for (const [what, ms] of settled) console.log('  ' + what + ': ' + (ms / 1000).toFixed(1) + ' s');
    console.log('reads a switch overtook after waiting ' + readsWaitMs / 1000 + ' s for them: ' + overtaken.length);
    for (const read of overtaken) console.log('  ' + read);
  }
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

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// Presses the rows of `order` in turn, `gap` ms apart (0: as fast as the browser clicks). The
// library `slow` opens slowly, as a museum's big library does: another session holds the lock its
// opening takes from before the first press until a second after the last, so the presses made
// meanwhile come while an opening runs. Between the presses the switcher never shows a count
// beside a library it is not the count of.
let lastPress = 0;
async function pressInTurn(order: Library[], gap: number, slow: Library | null = null): Promise<void> {
  const panel = await switcher();
  const release =
    slow === null || long ? null : await holdLock(slow.database, 'SELECT pg_advisory_xact_lock(7106060)', 'an opening');
  try {
    for (const [index, library] of order.entries()) {
      if (index > 0 && gap > 0) await pause(gap);
      await panel.locator('.switcher-row', { hasText: library.name }).click();
      lastPress = Date.now();
      for (const row of [big, small]) {
        const line = await panel.locator('.switcher-row', { hasText: row.name }).textContent();
        if (line?.includes('open now') === true) {
          expect(line, 'the switcher while switching').toContain(row.works.toLocaleString('en-US') + ' works · open now');
        }
      }
    }
    if (release !== null) await pause(1000);
  } finally {
    release?.();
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
  const loading = /.{0,60}(Loading|Opening).{0,60}/.exec(text);
  if (loading !== null) wrong.push('still loading: ' + loading[0]);
  return wrong;
}

// Every alert the page draws from now on, however briefly it stands: a box drawn for one frame and
// replaced before anything waits for it is still seen by the person.
async function watchAlerts(): Promise<void> {
  await page.evaluate(() => {
    const kept = window as unknown as { alertsSeen?: string[] };
    if (kept.alertsSeen !== undefined) {
      kept.alertsSeen.length = 0;
      return;
    }
    const seen: string[] = [];
    kept.alertsSeen = seen;
    const record = (element: Element) => seen.push((element.textContent ?? '').trim());
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (!(node instanceof Element)) continue;
          if (node.matches('[role="alert"]')) record(node);
          node.querySelectorAll('[role="alert"]').forEach(record);
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
}

const alertsSeen = () => page.evaluate(() => [...(window as unknown as { alertsSeen: string[] }).alertsSeen]);

// Once the clicks have ended, the page settles on `open` and stays there.
// How long the program took to open the library open now, asked again when the program refused it
// for an opening that ended under it.
async function openedMs(): Promise<number> {
  for (;;) {
    try {
      return (await invoke<{ opened_ms: number }>(page, 'library_status')).opened_ms;
    } catch (failure) {
      if (!String(failure).includes('The open library changed while this was read')) throw failure;
    }
  }
}

async function settlesOn(open: Library, other: Library, from: string): Promise<void> {
  let wrong: string[] = [];
  await until(
    async () => (wrong = await shown(open, other)).length === 0,
    from + ': ' + open.name + ' shown',
    long ? 600_000 : 60_000,
  ).catch(() => {
    throw new Error(from + ', ending on ' + open.name + ': ' + wrong.join(' | '));
  });
  const took = Date.now() - lastPress;
  // The program may name the library in its list while its opening still ends: it is asked once the
  // page has asked nothing for a moment.
  await quiet(page);
  // At a museum's size, how long the program took to open the library last opened, too.
  const opening = long ? await openedMs() : 0;
  settled.push([from + (long ? ' (its opening ' + (opening / 1000).toFixed(1) + ' s)' : ''), took]);
  expect(await shown(open, other), from + ', ending on ' + open.name + ', a moment later').toEqual([]);
  expect(await alertsSeen(), from + ': alerts drawn while switching').toEqual([]);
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
    await page.locator('main.screen', { hasText: bigWorks.toLocaleString('en-US') }).waitFor();
  }],
  ['Bring in', async () => {
    await nav('Bring in').click();
    // At a museum's size, the next night's bring-in reads beside the presses.
    await page
      .getByRole('heading', { name: long ? /^(Bring in the museum's records|Bringing the records in|A bring-in is not finished|Review before anything is written)$/ : "Bring in the museum's records" })
      .first()
      .waitFor();
    // At a museum's size, once that read has ended and its review, waiting, has loaded.
    if (long) {
      await page.getByText('ready — waiting for your review').waitFor({ timeout: 1_500_000 });
      await page.locator('main.screen', { hasNotText: /Loading|Opening/ }).waitFor({ timeout: 600_000 });
    }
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
    await watchAlerts();
    await pressInTurn([small, big, small, big, small], 300, big);
    await settlesOn(small, big, name + ' at 300 ms');
    await watchAlerts();
    await pressInTurn([big, small, big, small, big], 0, small);
    await settlesOn(big, small, name + ' as fast as the browser clicks');
  }, long ? 1_800_000 : 180_000);

  // By hand only: a restore of the big library's dump into a new library runs beside the presses,
  // which open at once; when it ends, the library pressed last is opened again over the restored one.
  it.runIf(long)('the last click wins while a restore runs beside it', async () => {
    const dump = join(host.folder, 'harbour.dump');
    const dumped = spawnSync(
      'pg_dump',
      ['-h', process.env.TC_TEST_PG_HOST!, '-p', process.env.TC_TEST_PG_PORT!, '-U', process.env.TC_TEST_PG_USER!,
        '-Fc', '-f', dump, big.database],
      { env: { ...process.env, PGPASSWORD: process.env.TC_TEST_PG_PASSWORD }, encoding: 'utf8' },
    );
    expect(dumped.stderr).toBe('');
    const restoredFolder = join(host.folder, 'restored');
    mkdirSync(restoredFolder);
    await nav('Settings').click();
    const restore = page.getByRole('region', { name: 'Restore' });
    await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
    await testRequest(host, '/test/pick', { path: dump });
    await restore.getByRole('button', { name: 'Choose the backup…' }).click();
    await restore.getByLabel('Name of the restored library').fill('Harbour Again');
    await testRequest(host, '/test/pick', { path: restoredFolder });
    await restore.getByRole('button', { name: 'Choose…' }).click();
    await restore.getByRole('button', { name: 'Restore', exact: true }).click();
    await restore.getByRole('alert').getByText(/^This file is a plain database dump/).waitFor();
    // That refusal is the dump's, before the curator trusts it.
    refusals.length = 0;
    await watchAlerts();
    await restore.getByLabel('I trust the source of this file').check();
    const started = Date.now();
    const restored = page.waitForResponse((answer) => answer.url().endsWith('/ipc/library_restore'), {
      timeout: 3_600_000,
    });
    // Seen only if the test fails before the restore answers.
    restored.catch(() => {});
    await restore.getByRole('button', { name: 'Restore', exact: true }).click();
    // The curator goes on in the Library meanwhile (Settings counts every library's works by
    // opening each in turn).
    await nav('Library').click();
    await pressInTurn([small, big, small, big, small], 300);
    await settlesOn(small, big, 'while a restore runs');
    // The restore opens the library it made when it ends; the press came after it was asked.
    expect((await restored).status()).toBe(200);
    console.log('the restore: ' + ((Date.now() - started) / 1000).toFixed(1) + ' s');
    // A read under way when the program opened the restored library was refused and asked again.
    refusals.length = 0;
    await settlesOn(small, big, 'once the restore ended');
    // The restore's message says what is open.
    await nav('Settings').click();
    await page
      .getByText(
        'The backup was restored into a new library, “Harbour Again”, which is now among your libraries. “' +
          small.name +
          '”, which you chose while it was restored, is open.',
      )
      .waitFor({ timeout: 300_000 });
    console.log('the restore\'s message on Settings ' + ((Date.now() - started) / 1000).toFixed(1) + ' s after it was asked');
  }, 3_600_000);
});
