// Thumbnails of large masters on a collection's wall, in Chromium against the test host and the
// beside server. The program's decodes are held (the thumbnail tool stopped as it starts) so the
// states between are seen for as long as the test looks: a tile whose picture is being made, or
// whose thumbnail the program is too busy to make yet, shows the empty box, never "needs an image",
// which only a work whose picture file is not found shows; the page's other commands answer while
// its thumbnails wait; and once the decodes go on, every master is shown.
import { randomUUID } from 'node:crypto';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  bringInCsv,
  firstWorks,
  invoke,
  needBesideServer,
  openBrowser,
  runAsWriter,
  startHost,
  until,
  usePictureFolder,
  watchRefusals,
  type Host,
} from './host';

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'mapping_list'];

// ---- Masters made here: a flat PNG decodes in full, yet is a few hundred kB on disk ----

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Buffer): number {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type: string, data: Buffer): Buffer {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// An 8-bit RGB PNG of one grey, `width` × `height` pixels.
function flatPng(width: number, height: number): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const row = 1 + width * 3;
  const pixels = Buffer.alloc(row * height, 0x80);
  for (let y = 0; y < height; y++) pixels[y * row] = 0;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(pixels, { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- The thumbnail tool's runs beneath the host, held while the test looks ----

function childrenOf(pid: number): number[] {
  const found: number[] = [];
  let tasks: string[];
  try {
    tasks = readdirSync('/proc/' + pid + '/task');
  } catch {
    return found;
  }
  for (const task of tasks) {
    try {
      const listed = readFileSync('/proc/' + pid + '/task/' + task + '/children', 'utf8');
      for (const child of listed.split(' ')) if (child.trim() !== '') found.push(Number(child));
    } catch {
      // The thread has ended.
    }
  }
  return found;
}

class Decodes {
  private readonly stopped = new Set<number>();
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly host: number) {}

  // From now on every run of the tool is stopped as soon as it is seen.
  hold(): void {
    this.timer = setInterval(() => this.stopNewRuns(), 20);
  }

  get held(): number {
    return this.stopped.size;
  }

  // The held runs go on, and the next ones are left alone.
  release(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    for (const pid of this.stopped) {
      try {
        process.kill(pid, 'SIGCONT');
      } catch {
        // Already gone.
      }
    }
    this.stopped.clear();
  }

  private stopNewRuns(): void {
    const waiting = [this.host];
    while (waiting.length > 0) {
      for (const child of childrenOf(waiting.pop()!)) {
        waiting.push(child);
        if (this.stopped.has(child)) continue;
        let name: string;
        try {
          name = readFileSync('/proc/' + child + '/comm', 'utf8').trim();
        } catch {
          continue;
        }
        if (name !== 'trezzolane-thum') continue;
        try {
          process.kill(child, 'SIGSTOP');
          this.stopped.add(child);
        } catch {
          // It has just ended.
        }
      }
    }
  }
}

// ---- The test ----

let host: Host;
let browser: Awaited<ReturnType<typeof openBrowser>>;
let page: Page;
let refusals: string[];
let decodes: Decodes;
const ids = new Map<string, string>();
const first = ['Master 1', 'Master 2', 'Master 3', 'Master 4', 'Master 5', 'Master 6'];
const second = ['Master 7', 'Master 8', 'Master 9', 'Master 10', 'Master 11', 'Master 12'];
const missing = 'Master without its file';

// The page's asks for thumbnails: how many are under way, the most at once, and the busy answers.
const asks = { now: 0, most: 0, busy: 0 };

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
  decodes = new Decodes(host.pid);
  browser = await openBrowser('light');
  page = await browser.context.newPage();
  refusals = watchRefusals(page, expectedFailures);
  const isAsk = (url: string) => new URL(url).pathname === '/ipc/thumb_path';
  page.on('request', (request) => {
    if (!isAsk(request.url())) return;
    asks.now += 1;
    asks.most = Math.max(asks.most, asks.now);
  });
  const ended = (url: string) => {
    if (isAsk(url)) asks.now -= 1;
  };
  page.on('requestfinished', (request) => ended(request.url()));
  page.on('requestfailed', (request) => ended(request.url()));
  page.on('response', async (response) => {
    if (!isAsk(response.url())) return;
    if ((await response.text().catch(() => '')).includes('"busy"')) asks.busy += 1;
  });
  await page.goto(host.url + '/?token=' + host.token);
  await page.locator('.nav-bar').waitFor();
  const made = await invoke<{ database: string }>(page, 'library_create', {
    name: 'Masters',
    folder: join(host.folder, 'libraries', 'masters'),
  });

  // Masters of 4,800 × 3,200 pixels, each its own file; one work names a file that is not there.
  const pictures = join(host.folder, 'masters');
  mkdirSync(pictures, { recursive: true });
  writeFileSync(join(pictures, '1.png'), flatPng(4800, 3200));
  for (let n = 2; n <= 12; n++) copyFileSync(join(pictures, '1.png'), join(pictures, n + '.png'));
  await usePictureFolder(host, page, pictures, []);
  const csv = join(host.folder, 'masters.csv');
  writeFileSync(
    csv,
    'ObjectID,Title,DisplayName,Dated,ImagePath\n' +
      [...first, ...second].map((title, n) => n + 1 + ',' + title + ',A Painter,1890,' + (n + 1) + '.png').join('\n') +
      '\n13,' +
      missing +
      ',A Painter,1890,13.png\n',
  );
  await bringInCsv(host, page, csv);
  runAsWriter(
    made.database,
    "UPDATE art_works SET has_picture = (source_id <> '13'), picture_path = source_id || '.png'",
  );
  for (const work of await firstWorks(page, {}, 20)) ids.set(work.title, work.id);

  // Two collections: the first eight masters and the missing one, and the other six.
  for (const [title, works] of [
    ['Wall of masters', [...first, missing]],
    ['Second wall', second],
  ] as const) {
    const groupId = randomUUID();
    await invoke(page, 'stage_group_upsert', {
      group: { group_id: groupId, kind: 'collection', slug: title.toLowerCase().replace(/ /g, '-'), title, blurb: null },
    });
    await invoke(page, 'stage_group_items', { groupId, workIdsInOrder: works.map((work) => ids.get(work)!) });
  }
  const plan = await invoke<{ hash: string }>(page, 'promotion_plan');
  await invoke(page, 'promote', { reviewedHash: plan.hash });
});

afterAll(async () => {
  decodes?.release();
  await browser?.close();
  await host?.stop();
});

const tiles = () => page.locator('.collection-wall .wall-tile');

// What each tile of the open wall shows: "making" for the empty box of a picture being made,
// "shown" for its thumbnail, or the placeholder's text.
async function wall(): Promise<Record<string, string>> {
  return page.evaluate(() => {
    const shown: Record<string, string> = {};
    for (const item of document.querySelectorAll('.collection-wall .wall-tile')) {
      const title = item.querySelector('.tile-title')?.textContent ?? '';
      const picture = item.querySelector<HTMLImageElement>('img.thumb');
      const box = item.querySelector('.thumb-placeholder');
      shown[title] =
        picture !== null
          ? picture.complete && picture.naturalWidth > 0
            ? 'shown'
            : 'loading'
          : box?.getAttribute('aria-busy') === 'true' && box.textContent === ''
            ? 'making'
            : (box?.textContent ?? '');
    }
    return shown;
  });
}

const every = (titles: readonly string[], state: string) => Object.fromEntries(titles.map((title) => [title, state]));

// Keeps every tile of a wall that ever says "needs an image", as the page changes.
async function watchNeedsAnImage(): Promise<void> {
  await page.evaluate(() => {
    const seen = new Set<string>();
    (window as unknown as { needsAnImage: Set<string> }).needsAnImage = seen;
    const look = () => {
      for (const item of document.querySelectorAll('.wall-tile')) {
        if (item.querySelector('.thumb-placeholder')?.textContent === 'needs an image') {
          seen.add(item.querySelector('.tile-title')?.textContent ?? '');
        }
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

async function openCollection(title: string): Promise<void> {
  await page.getByRole('option', { name: new RegExp('^' + title) }).click();
  await page.getByRole('heading', { name: title }).waitFor();
}

// The program's thumb_path asked from here, beside the page: the answer.
async function askBeside(title: string): Promise<unknown> {
  const response = await fetch(host.url + '/ipc/thumb_path', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Token': host.token },
    body: JSON.stringify({ workId: ids.get(title) }),
  });
  return response.json();
}

describe('thumbnails of large masters', () => {
  it('show as being made while they are, answer the other commands meanwhile, and all come', async () => {
    // The maker is too busy: two decodes held and every waiting place taken by asks from beside
    // the page, so the page's asks are answered busy, and asked again.
    decodes.hold();
    const beside = [...second, second[0]!].map((title) => askBeside(title));
    await until(async () => decodes.held === 2, 'two decodes under way');
    const toldBusy = await Promise.race([
      ...beside.map((answer) =>
        answer.then((value) => ((value as { busy?: boolean } | null)?.busy === true ? true : new Promise<boolean>(() => {}))),
      ),
      new Promise<boolean>((resolve) => setTimeout(() => resolve(false), 20_000)),
    ]);
    expect(toldBusy).toBe(true);
    await page.reload();
    await page.getByText('Showing 1 – 13 of 13').waitFor();
    await watchNeedsAnImage();
    await page.getByRole('button', { name: 'Collections', exact: true }).click();
    await openCollection('Second wall');
    await until(async () => (await tiles().count()) === second.length, 'the wall');
    const busyBefore = asks.busy;
    await until(async () => asks.busy >= busyBefore + 2, 'busy answers to the page');
    expect(await wall()).toEqual(every(second, 'making'));
    // Still so once the page has asked again.
    await until(async () => asks.busy >= busyBefore + second.length + 1, 'the page asking again');
    expect(await wall()).toEqual(every(second, 'making'));
    decodes.release();
    await until(
      async () => JSON.stringify(await wall()) === JSON.stringify(every(second, 'shown')),
      'the second wall shown',
      120_000,
    );
    for (const answer of await Promise.all(beside)) {
      expect(typeof answer === 'string' || (answer as { busy?: boolean }).busy === true).toBe(true);
    }

    // The page's own asks wait for the held decodes, the Library's first: the wall shows its
    // masters as being made and the work without its file as needing an image, and the Library
    // opens again meanwhile.
    decodes.hold();
    await page.getByRole('button', { name: 'Library', exact: true }).click();
    await page.getByText('Showing 1 – 13 of 13').waitFor();
    await until(async () => decodes.held === 2, 'two decodes under way');
    await page.getByRole('button', { name: 'Collections', exact: true }).click();
    await openCollection('Wall of masters');
    await until(async () => (await tiles().count()) === first.length + 1, 'the wall');
    expect(await wall()).toEqual({ ...every(first, 'making'), [missing]: 'needs an image' });
    await page.getByRole('button', { name: 'Library', exact: true }).click();
    await page.getByText('Showing 1 – 13 of 13').waitFor({ timeout: 15_000 });
    expect(decodes.held).toBe(2);
    decodes.release();
    await page.getByRole('button', { name: 'Collections', exact: true }).click();
    await openCollection('Wall of masters');
    await until(
      async () => JSON.stringify(await wall()) === JSON.stringify({ ...every(first, 'shown'), [missing]: 'needs an image' }),
      'the first wall shown',
      120_000,
    );

    // No master ever said it needs an image, and the page never had more than two asks under way.
    expect(await page.evaluate(() => [...(window as unknown as { needsAnImage: Set<string> }).needsAnImage])).toEqual([
      missing,
    ]);
    expect(asks.most).toBeLessThanOrEqual(2);
    expect(refusals).toEqual([]);
  }, 300_000);
});
