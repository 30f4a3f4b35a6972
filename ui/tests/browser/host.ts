// Starts tc-test-host and a fresh headless Chromium for one test file, and stops both afterwards.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type BrowserContext, type Locator, type Page } from 'playwright-core';

export interface Host {
  url: string;
  token: string;
  port: number;
  // The host's process: what the program starts (the thumbnail tool, say) runs beneath it.
  pid: number;
  // The run's own folder (removed by stop); its support folder and error log lie inside.
  folder: string;
  logDir: string;
  stop: () => Promise<void>;
}

// With `again`, the host starts on an earlier host's folder (its settings, registry and libraries)
// and that earlier host must have been started with `restartable`: it then keeps its libraries'
// databases and its folder when it stops, for the next host to take over.
export async function startHost(options: { again?: string; restartable?: boolean } = {}): Promise<Host> {
  const program = process.env.TC_TEST_HOST;
  if (program === undefined || program === '') throw new Error('TC_TEST_HOST must name the tc-test-host program');
  const folder = options.again ?? mkdtempSync(join(tmpdir(), 'tc-page-'));
  const logDir = join(folder, 'logs');
  const restartable = options.restartable === true;
  const child: ChildProcess = spawn(program, [], {
    env: {
      ...process.env,
      TREZZOLANE_APP_SUPPORT: join(folder, 'support'),
      TC_ERROR_LOG_DIR: logDir,
      TC_TEST_HOST_KEEP_DATABASES: restartable ? '1' : '0',
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const firstLine = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error('tc-test-host ended with status ' + code)));
  });
  const match = /^ready (http:\/\/127\.0\.0\.1:(\d+)) ([0-9a-f]{64})$/.exec(firstLine);
  if (match === null) throw new Error('unexpected first line of tc-test-host: ' + firstLine);
  return {
    url: match[1]!,
    port: Number(match[2]),
    token: match[3]!,
    pid: child.pid!,
    folder,
    logDir,
    stop: async () => {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await ended;
      }
      if (!restartable) rmSync(folder, { recursive: true, force: true });
    },
  };
}

export async function testRequest(host: Host, path: string, body: unknown): Promise<void> {
  const response = await fetch(host.url + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Token': host.token },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(path + ' answered ' + response.status + ': ' + (await response.text()));
}

// A command asked from beside the page, as testRequest asks: for what a test sets up before the page
// is opened, so no read of the page straddles it. A failed answer throws.
export async function command<T = unknown>(host: Host, name: string, args: Record<string, unknown>): Promise<T> {
  const response = await fetch(host.url + '/ipc/' + name, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Token': host.token },
    body: JSON.stringify(args),
  });
  const body = (await response.json()) as unknown;
  if (response.status !== 200) throw new Error(name + ' answered ' + response.status + ': ' + JSON.stringify(body));
  return body as T;
}

export interface LogEntry {
  at: string;
  place: string;
  message: string;
}

export function errorLog(host: Host): LogEntry[] {
  const file = join(host.logDir, 'errors.log');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line) as LogEntry);
}

// A fresh profile folder per browser; the Chromium sandbox needs --no-sandbox only as root.
export async function openBrowser(colorScheme: 'light' | 'dark'): Promise<{ context: BrowserContext; close: () => Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), 'tc-chromium-'));
  const flags = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-default-apps',
    '--disable-extensions',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: flags,
    colorScheme,
    viewport: { width: 1360, height: 860 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function artifactPath(name: string): string {
  const folder = process.env.TC_TEST_ARTIFACTS ?? join(tmpdir(), 'tc-page-artifacts');
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}

// Collects every message the browser writes about a refused load (the policy, a missing asset, a
// failed answer) and every script error. Only the failed answers of the named commands are
// expected, each told by the address it was asked at.
export function watchRefusals(page: Page, expectedCommands: string[] = []): string[] {
  const expected = expectedCommands.map((name) => '/ipc/' + name);
  const refusals: string[] = [];
  page.on('console', (message) => {
    const text = message.text();
    if (!/Content Security Policy|Failed to load resource/.test(text)) return;
    const at = new URL(message.location().url, 'http://127.0.0.1').pathname;
    if (expected.includes(at)) return;
    refusals.push(text + ' (' + message.location().url + ')');
  });
  page.on('pageerror', (error) => refusals.push(String(error)));
  return refusals;
}

// A new page of the browser on the host's document, once the frame is drawn, with the refusals
// it meets (watchRefusals).
export async function openFrame(
  context: BrowserContext,
  host: Host,
  expectedCommands: string[] = [],
): Promise<{ page: Page; refusals: string[] }> {
  const page = await context.newPage();
  const refusals = watchRefusals(page, expectedCommands);
  await page.goto(host.url + '/?token=' + host.token);
  await page.locator('.nav-bar').waitFor();
  return { page, refusals };
}

// The tests that open libraries need the beside server's settings.
export function needBesideServer(): void {
  for (const name of ['TC_TEST_PG_HOST', 'TC_TEST_PG_PORT', 'TC_TEST_PG_USER', 'TC_TEST_PG_PASSWORD']) {
    if ((process.env[name] ?? '') === '') throw new Error(name + ' is not set; these tests need the beside server');
  }
}

// A command sent by the page itself, over its own origin and with the token it was opened with; a
// failed answer throws.
export async function invoke<T = unknown>(page: Page, name: string, args: Record<string, unknown> = {}): Promise<T> {
  const answer = await page.evaluate(
    async ([command, body]) => {
      const response = await fetch('/ipc/' + command, {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          'X-Token': sessionStorage.getItem('trezzolane.test-host-token') ?? '',
        },
        body: JSON.stringify(body),
      });
      return { status: response.status, body: (await response.json()) as unknown };
    },
    [name, args] as const,
  );
  if (answer.status !== 200) throw new Error(name + ' answered ' + answer.status + ': ' + JSON.stringify(answer.body));
  return answer.body as T;
}

// Waits until the page has asked nothing of the program for a second.
export async function quiet(page: Page): Promise<void> {
  let last = Date.now();
  const onRequest = () => {
    last = Date.now();
  };
  page.on('request', onRequest);
  try {
    while (Date.now() - last < 1000) await new Promise((resolve) => setTimeout(resolve, 100));
  } finally {
    page.off('request', onRequest);
  }
}

export async function until(check: () => Promise<boolean>, what: string, ms = 20_000): Promise<void> {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The first page of the library's works in arrival order, as the page's own client asks for it.
export async function firstWorks(
  page: Page,
  filter: Record<string, unknown>,
  limit: number,
): Promise<{ id: string; title: string }[]> {
  const answer = await invoke<{ value: { works: { id: string; title: string }[] } }>(page, 'catalog_page', {
    filter,
    order: 'arrival',
    after: null,
    limit,
  });
  return answer.value.works;
}

// A bring-in through commands: the CSV picked in the chooser, read with the built-in TMS mapping,
// planned and applied as its change set.
export async function bringInCsv(host: Host, page: Page, csv: string, timeout = 20_000): Promise<void> {
  await testRequest(host, '/test/pick', { path: csv });
  await invoke(page, 'file_pick');
  const runId = await invoke<string>(page, 'import_start', {
    mappingId: 'tms-objects-csv',
    location: csv,
    readerKind: null,
    table: null,
  });
  let setId: string | null = null;
  await until(async () => {
    const runs = await invoke<{ id: string; state: string; set_id: string | null }[]>(page, 'import_runs');
    const run = runs.find((item) => item.id === runId);
    setId = run?.state === 'ready' ? run.set_id : null;
    return setId !== null;
  }, 'the bring-in', timeout);
  const plan = await invoke<{ hash: string }>(page, 'set_plan', { setId });
  await invoke(page, 'set_apply', { setId, reviewedHash: plan.hash });
}

// Bring in through the Bring in screen: the CSV picked, the built-in mapping found, the whole file
// read until its review, which counts `records`.
export async function readWholeCsv(host: Host, page: Page, csv: string, records: number, timeout = 150_000): Promise<void> {
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await page.getByRole('button', { name: 'Bring in', exact: true }).click();
  await page.getByRole('heading', { name: "Bring in the museum's records" }).waitFor();
  await testRequest(host, '/test/pick', { path: csv });
  await page.getByRole('button', { name: 'Choose the file…' }).first().click();
  const mapping = page.getByLabel('Choose a saved mapping to change, or start a new one');
  await until(async () => (await mapping.inputValue()) === 'tms-objects-csv', 'the built-in mapping');
  await page.getByText('Check · 50 works').waitFor();
  await page.getByRole('button', { name: /^Bring in all .*…$/ }).click();
  // The run just started is being brought in: it does not stand in its own way.
  await page.getByRole('heading', { name: 'Bringing the records in' }).waitFor();
  if ((await page.getByText('A new bring-in cannot start').count()) !== 0) throw new Error('the bring-in stood in its own way');
  await page.getByText('ready — waiting for your review').waitFor({ timeout });
  await page.locator('.run-card b', { hasText: records.toLocaleString('en-US') + ' records' }).waitFor();
}

// The review's apply with the library's name typed; gives the dialog, which goes once it is applied.
export async function openApply(page: Page, word: string): Promise<Locator> {
  await page.getByRole('button', { name: 'Apply — all or nothing' }).click();
  const dialog = page.getByRole('dialog', { name: 'Apply the changes you reviewed' });
  await dialog.getByRole('textbox').fill(word);
  await dialog.getByRole('button', { name: 'Apply — all or nothing' }).click();
  return dialog;
}

// The Bring in screen of a library with nothing brought in yet, on a CSV file picked in the chooser,
// with a new mapping of that name reading each target from the column given.
export async function newCsvMapping(
  host: Host,
  page: Page,
  csv: string,
  name: string,
  columns: readonly (readonly [string, string])[],
): Promise<void> {
  await page.getByRole('button', { name: 'Bring in', exact: true }).click();
  await page.getByRole('heading', { name: 'No file to bring in yet' }).waitFor();
  await testRequest(host, '/test/pick', { path: csv });
  await page.getByRole('button', { name: 'Choose the file…' }).first().click();
  await page.getByText(basename(csv) + ' is read as a spreadsheet file.').waitFor();
  const mappingSelect = page.getByLabel('Choose a saved mapping to change, or start a new one');
  // The saved mappings are read after the file: until they are, the form may still be started anew.
  await page.getByText('Loading the saved mapping…').waitFor({ state: 'detached', timeout: 300_000 });
  await until(async () => (await mappingSelect.inputValue()) === '__new__', 'a new mapping');
  for (const [target, column] of columns) {
    await page.getByLabel('Column for ' + target, { exact: true }).selectOption(column);
  }
  await page.getByLabel('Name of this mapping').fill(name);
}

// SQL run in a library's database on the beside server; answers what psql printed.
export function psql(database: string, sql: string): string {
  const done = spawnSync(
    'psql',
    ['-h', process.env.TC_TEST_PG_HOST!, '-p', process.env.TC_TEST_PG_PORT!, '-U', process.env.TC_TEST_PG_USER!,
      '-d', database, '-v', 'ON_ERROR_STOP=1', '-Atc', sql],
    { env: { ...process.env, PGPASSWORD: process.env.TC_TEST_PG_PASSWORD }, encoding: 'utf8' },
  );
  if (done.status !== 0) throw new Error('psql: ' + done.stderr);
  return done.stdout.trim();
}

// Runs `lock` in a transaction of its own in the library's database and keeps it until the returned
// release is called. The holding session is named by an application name of its own, so it is found
// while it waits its turn for the lock too.
export async function holdLock(database: string, lock: string, what: string): Promise<() => void> {
  const name = 'tc-test-hold-' + randomUUID().slice(0, 8);
  const holder: ChildProcess = spawn(
    'psql',
    ['-h', process.env.TC_TEST_PG_HOST!, '-p', process.env.TC_TEST_PG_PORT!, '-U', process.env.TC_TEST_PG_USER!,
      '-d', database, '-v', 'ON_ERROR_STOP=1', '-At', '-c', 'BEGIN', '-c', lock, '-c', 'SELECT pg_sleep(120)'],
    { env: { ...process.env, PGPASSWORD: process.env.TC_TEST_PG_PASSWORD, PGAPPNAME: name }, stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let told = '';
  holder.stderr!.on('data', (chunk: Buffer) => (told += chunk.toString()));
  const session = "FROM pg_stat_activity WHERE application_name = '" + name + "'";
  const release = () => {
    psql(database, 'SELECT pg_terminate_backend(pid) ' + session);
    holder.kill('SIGTERM');
  };
  // On a loaded machine the holder may wait its turn behind the program's own sessions: the test
  // waits until it holds the lock, or says why the holder ended without it or what it waits for.
  try {
    await until(async () => {
      if (holder.exitCode !== null) throw new Error(what + ': psql ended: ' + told);
      return psql(database, 'SELECT count(*) ' + session + " AND state = 'active' AND query LIKE 'SELECT pg_sleep%'") === '1';
    }, what, 120_000);
  } catch (failure) {
    const waits = psql(
      database,
      "SELECT string_agg(format('%s (%s): %s', b.pid, b.application_name, left(b.query, 200)), '; ') FROM pg_stat_activity h " +
        'JOIN pg_stat_activity b ON b.pid = ANY (pg_blocking_pids(h.pid)) WHERE h.application_name = ' + "'" + name + "'",
    );
    release();
    throw new Error(String(failure) + (waits === '' ? '' : '; the holder waits for ' + waits), { cause: failure });
  }
  return release;
}

// Runs statements in the library's database as the collection's writer would (with its token and
// lock), for what no command of this build makes.
export function runAsWriter(database: string, sql: string): void {
  psql(database, "BEGIN; SELECT set_config('trezzolane.writer', 'test', true), pg_advisory_xact_lock(7106060); " + sql + '; COMMIT;');
}

// Applies everything staged from the Review & add bar, with the library's name typed.
export async function applyFromReviewBar(page: Page, word: string, timeout = 30_000): Promise<void> {
  await page.getByRole('button', { name: 'Review & add' }).click();
  const review = page.getByRole('dialog', { name: 'Review what would change' });
  await review.locator('.plan-entry').first().waitFor();
  await review.getByLabel('Type ' + word + ' to apply').fill(word.toLowerCase());
  await review.getByRole('button', { name: 'Apply these changes' }).click();
  await review.getByText(/^Added to the collection\./).waitFor({ timeout });
  await review.getByRole('button', { name: 'Close' }).click();
  await page.getByText('No pending changes. The collection matches your workspace.').waitFor({ timeout: 10_000 });
}

export async function shoot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: artifactPath(name + '.png') });
}

// The titles on the opened collection's wall, in order.
export const wallTitles = (page: Page) => page.locator('.collection-wall .wall-tile .tile-title').allTextContents();

// A picture folder holding a file of each name, chosen in the folder picker and made the picture
// folder of the settings, as a curator adds one. A work counts as having its picture only while
// such a folder holds the file, so a test that marks works as pictured plants their files here.
export async function usePictureFolder(host: Host, page: Page, folder: string, names: string[]): Promise<void> {
  mkdirSync(folder, { recursive: true });
  for (const name of names) writeFileSync(join(folder, name), 'a picture');
  await testRequest(host, '/test/pick', { path: folder });
  await invoke(page, 'folder_pick', { prompt: 'Choose the pictures folder' });
  await invoke(page, 'settings_set', { patch: { pictures: { roots: [folder] } } });
}

function csvLine(cells: string[]): string {
  return cells.map((cell) => (/[",\n]/.test(cell) ? '"' + cell.replaceAll('"', '""') + '"' : cell)).join(',');
}

// A museum's export of `works` works in the layout the built-in mapping reads, with catalogue text of
// a real record's length, and a "Remarks" column (the museum's own registrar notes, which differ each
// night) that no mapping reads; the works `retitled` picks carry a changed title.
export function writeMuseumExport(file: string, works: number, night: number, retitled: (n: number) => boolean): void {
  const lines = ['ObjectID,ObjectNumber,Title,DisplayName,Dated,Medium,Dimensions,CreditLine,Classification,ImagePath,Remarks'];
  for (let n = 1; n <= works; n += 1) {
    const title = 'View of the river at ' + ['Arles', 'Delft', 'Honfleur', 'Rouen'][n % 4] + ', study ' + n;
    lines.push(
      csvLine([
        String(n),
        'RP-' + (1880 + (n % 120)) + '-' + n,
        retitled(n) ? title + ' (retitled after cleaning)' : title,
        'Anonymous maker of the ' + ['northern', 'southern'][n % 2] + ' school, active ' + (1600 + (n % 200)),
        'c. ' + (1600 + (n % 250)),
        'Oil on panel, with later retouching along the lower edge and a varnish layer of the nineteenth century',
        (20 + (n % 60)) + '.5 x ' + (30 + (n % 70)) + '.2 cm (panel); frame ' + (40 + (n % 60)) + ' x ' + (50 + (n % 70)) + ' cm',
        'Purchased with the support of the Friends of the Museum and a bequest of the family, ' + (1900 + (n % 120)),
        'Paintings',
        '',
        'Checked on night ' + night + ' by the registrar: condition stable, frame ' + (n % 3 === 0 ? 'loose at one corner' : 'sound') +
          ', location store ' + ((n + night) % 40) + ', shelf ' + ((n * 7 + night) % 90) + '. ' + 'Notes carried over from the last audit. '.repeat(4),
      ]),
    );
  }
  writeFileSync(file, lines.join('\n') + '\n');
}
