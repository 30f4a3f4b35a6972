// A curator brings a museum's records in through the page, in Chromium against the test host and the
// beside server: a CSV file (paused and picked up again while it reads), an Excel workbook and a
// SQLite file, each with its columns and preview checked and its set applied after the typed
// confirmation; then History lists the receipts, refuses an undo that conflicts with a later
// correction and undoes a bring-in.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  artifactPath,
  command,
  firstWorks,
  holdLock as hold,
  invoke,
  openBrowser,
  needBesideServer,
  newCsvMapping,
  startHost,
  testRequest,
  until,
  watchRefusals,
  type Host,
} from './host';

let host: Host;

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'work_hidden', 'mapping_list'];

beforeAll(() => {
  needBesideServer();
});

// Each colour scheme runs against a host of its own, so the mappings one saves are not the other's.
beforeEach(async () => {
  host = await startHost();
});

afterEach(async () => {
  await host?.stop();
});

function psqlArgs(database: string): string[] {
  return ['-h', process.env.TC_TEST_PG_HOST!, '-p', process.env.TC_TEST_PG_PORT!, '-U', process.env.TC_TEST_PG_USER!,
    '-d', database, '-v', 'ON_ERROR_STOP=1', '-At'];
}

const psqlEnv = () => ({ ...process.env, PGPASSWORD: process.env.TC_TEST_PG_PASSWORD });

function query(database: string, sql: string): string {
  const done = spawnSync('psql', [...psqlArgs(database), '-c', sql], { env: psqlEnv(), encoding: 'utf8' });
  if (done.status !== 0) throw new Error('psql: ' + done.stderr);
  return done.stdout.trim();
}

// A small museum database file: a table of makers listed before the table of works.
const makeSqlite = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE makers (code TEXT, name TEXT)")
db.execute("CREATE TABLE objects (id TEXT, title TEXT, maker TEXT)")
for n in range(1, 61):
    db.execute("INSERT INTO objects VALUES (?, ?, ?)", (f"db-{n}", f"Work {n} – ü", f"Maker {n}"))
db.commit()
`;

// Holds the source records table against writes, so an intake's first batch waits and the run stays
// "reading" while the page is looked at.
const holdSourceRecords = (database: string) =>
  hold(database, 'LOCK TABLE source_records IN SHARE MODE', 'the lock on the source records');

// Holds a set's row, as a plan of it would; a plan of that set asked for meanwhile answers only after
// the release.
const holdSetRow = (database: string, setId: string) =>
  hold(
    database,
    "SELECT 1 FROM trezzolane_workspace.staged_sets WHERE set_id = '" + setId + "' FOR UPDATE",
    'the hold on the set ' + setId,
  );

const waitingOnLocks = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()";

async function shoot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: artifactPath(name + '.png'), fullPage: true });
}

async function pick(page: Page, path: string): Promise<void> {
  await testRequest(host, '/test/pick', { path });
  await page.getByRole('button', { name: 'Choose the file…' }).first().click();
}

// The review view's apply: the dialog, the typed word, and the applied state.
async function applyReview(page: Page, word: string): Promise<void> {
  await page.getByRole('button', { name: 'Apply — all or nothing' }).click();
  const dialog = page.getByRole('dialog', { name: 'Apply the changes you reviewed' });
  const confirm = dialog.getByRole('button', { name: 'Apply — all or nothing' });
  expect(await confirm.isEnabled()).toBe(false);
  await dialog.getByRole('textbox').fill(word.toUpperCase());
  await confirm.click();
  await until(
    async () => (await dialog.count()) === 0 || (await dialog.getByRole('alert').count()) > 0,
    'the apply',
  );
  if ((await dialog.count()) > 0) {
    // The page shows only its sentence; the program's own reason is in the error log.
    const recent = await invoke(page, 'error_log_recent', { limit: 5 }).catch((failure: unknown) => String(failure));
    throw new Error(
      'the apply failed: ' + (await dialog.getByRole('alert').textContent()) + '; recent errors: ' + JSON.stringify(recent),
    );
  }
  await page
    .getByRole('status')
    .getByText('The intake was applied. One Undo in History returns the library to what it was.')
    .waitFor();
  await page.getByRole('heading', { name: 'Brought in', exact: true }).waitFor();
  await page.getByRole('heading', { name: 'What was brought in' }).waitFor();
  await page.getByRole('columnheader', { name: 'in the library now' }).waitFor();
  await page.getByText(/^brought in at \d\d:\d\d — one Undo in History takes it back$/).waitFor();
  expect(await page.getByRole('button', { name: 'Discard' }).count()).toBe(0);
}

async function openBringIn(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await page.getByRole('button', { name: 'Bring in', exact: true }).click();
  await page.getByRole('heading', { name: "Bring in the museum's records" }).waitFor();
}

describe('a curator bringing records in', () => {
  for (const scheme of ['light', 'dark'] as const) {
    it('brings in a CSV, a workbook and a database file, and undoes one from History (' + scheme + ')', async () => {
      const browser = await openBrowser(scheme);
      try {
        // The library is made before the page is open: a switch behind the page's back is not
        // what this test is about.
        const folder = join(host.folder, 'libraries', 'bringin-' + scheme);
        mkdirSync(folder, { recursive: true });
        const name = 'Bring In ' + scheme;
        await command(host, 'library_create', { name, folder, label: 'sample' });
        const page = await browser.context.newPage();
        const refusals = watchRefusals(page, expectedFailures);
        await page.goto(host.url + '/?token=' + host.token);
        const status = await invoke<{ info: { database: string } }>(page, 'library_status');
        const database = status.info.database;

        // The setup view before a file is chosen.
        await page.getByRole('button', { name: 'Bring in', exact: true }).click();
        await page.getByRole('heading', { name: 'No file to bring in yet' }).waitFor();
        await page.getByText('Choose a file to match its columns.').waitFor();
        await shoot(page, 'bringin-empty-' + scheme);

        // A file of a kind that cannot be brought in changes nothing.
        const text = join(host.folder, 'export-' + scheme + '.txt');
        writeFileSync(text, 'nothing');
        await pick(page, text);
        await page
          .getByRole('alert')
          .getByText(
            'That kind of file cannot be brought in. Choose a spreadsheet, an Excel workbook, a data file, an XML export or a database file.',
          )
          .waitFor();
        await page.getByRole('heading', { name: 'No file to bring in yet' }).waitFor();

        // The CSV: 5,000 records in the layout the built-in mapping reads; its first batch is held
        // back so the run can be paused while it reads, and then picked up.
        const csv = join(host.folder, 'works-' + scheme + '.csv');
        const lines = ['ObjectID,Title,DisplayName,Dated,ImagePath', '1,Sunflowers,Vincent van Gogh,1888,sunflowers.jpg'];
        for (let n = 2; n <= 5000; n += 1) lines.push(n + ',Study ' + n + ',Unknown maker,' + (1800 + (n % 100)) + ',');
        writeFileSync(csv, lines.join('\n') + '\n');
        await pick(page, csv);
        await page.getByText('works-' + scheme + '.csv is read as a spreadsheet file.').waitFor();
        const mappingSelect = page.getByLabel('Choose a saved mapping to change, or start a new one');
        await until(async () => (await mappingSelect.inputValue()) === 'tms-objects-csv', 'the built-in mapping');
        expect(await page.getByLabel('Column for Title').inputValue()).toBe('Title');
        await page.getByText('kept for next time').waitFor();
        const preview = page.locator('.preview-table');
        await preview.getByRole('cell', { name: 'Sunflowers' }).waitFor();
        // Rows are numbered from the first shown.
        expect(await preview.locator('tbody tr td').first().textContent()).toBe('1');
        await page.getByText(/^Rows 1–15 of 50 previewed/).waitFor();
        await page.getByRole('button', { name: 'Later rows' }).click();
        await page.getByText(/^Rows 16–30 of 50 previewed/).waitFor();
        await page.getByText("Check · 50 works").waitFor();
        await shoot(page, 'bringin-setup-' + scheme);

        const release = await holdSourceRecords(database);
        try {
          await page.getByRole('button', { name: /^Bring in all .*…$/ }).click();
          // The run just started is being brought in; it stands in no one's way.
          await page.getByRole('heading', { name: 'Bringing the records in' }).waitFor();
          expect(await page.getByText('A new bring-in cannot start').count()).toBe(0);
          await page.getByText('reading the file', { exact: true }).waitFor();
          await page.getByText(/^Intake [0-9a-f]{4} — works-/).waitFor();
          await shoot(page, 'bringin-reading-' + scheme);
          await page.getByRole('button', { name: 'Pause the intake' }).click();
        } finally {
          release();
        }
        await page.getByText('paused — pick up when you are ready').waitFor();
        await page.getByRole('button', { name: 'End this bring-in' }).click();
        const ending = page.getByRole('alertdialog', { name: 'End this bring-in' });
        await ending.getByText('End this bring-in? Nothing it read is added to the library. The file stays as it is.').waitFor();
        await shoot(page, 'bringin-paused-' + scheme);
        await ending.getByRole('button', { name: 'Keep it' }).click();
        await page.getByRole('button', { name: 'Pick up where it left off' }).click();
        await page.getByText('ready — waiting for your review').waitFor();
        await page.getByText('The whole file has been read ·').waitFor();
        await page.locator('.run-card b', { hasText: '5,000 records' }).waitFor();
        await page.getByRole('heading', { name: 'Review before anything is written' }).first().waitFor();
        expect(await page.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('100');
        await shoot(page, 'bringin-review-' + scheme);
        await applyReview(page, name);
        await shoot(page, 'bringin-applied-' + scheme);

        // The workbook: no saved mapping fits its columns, so a new one is made and saved. The
        // saved mappings arrive after the curator began it, and what was typed stays.
        let listAnswers: () => void = () => {};
        const listHeld = new Promise<void>((resolve) => {
          listAnswers = resolve;
        });
        await page.route('**/ipc/mapping_list', async (route) => {
          await listHeld;
          await route.continue();
        });
        await openBringIn(page);
        await pick(page, join(process.env.TC_TEST_FIXTURES!, 'resume.xlsx'));
        await page.getByText('resume.xlsx is an Excel workbook, so it is read as one, not as a spreadsheet file.').waitFor();
        await page.getByText('Loading the saved mapping…').waitFor();
        await page.getByRole('button', { name: 'Save this mapping' }).click();
        await page.getByText('Give the mapping a name before saving it.').waitFor();
        await page.getByLabel('Name of this mapping').fill('Resume workbook');
        await page.getByLabel('Column for Title').selectOption('title');
        listAnswers();
        await page.getByText('Loading the saved mapping…').waitFor({ state: 'detached' });
        await page.unroute('**/ipc/mapping_list');
        expect(await mappingSelect.inputValue()).toBe('__new__');
        expect(await page.getByLabel('Name of this mapping').inputValue()).toBe('Resume workbook');
        expect(await page.getByLabel('Column for Title').inputValue()).toBe('title');
        await page.getByText('No preview until a file is chosen and its columns are matched and saved.').waitFor();
        const start = page.getByRole('button', { name: /^Bring in all/ });
        expect(await start.isEnabled()).toBe(false);
        await page.getByRole('button', { name: 'Save this mapping' }).click();
        await page.getByText("Choose the column that holds each work's own number or identifier.").waitFor();
        await page.getByLabel('Column for Source identifier').selectOption('id');
        await page.getByLabel('Column for Date').selectOption('year');
        await page.getByText('not saved yet').waitFor();
        await page.getByRole('button', { name: 'Save this mapping' }).click();
        await page.getByText('Saved. The preview now uses “Resume workbook”.').waitFor();
        await page.getByRole('heading', { name: 'Bring in Resume workbook' }).waitFor();
        await preview.getByRole('cell', { name: 'Title 1', exact: true }).waitFor();
        await shoot(page, 'bringin-workbook-' + scheme);
        // While the workbook reads, the review follows its run alone: the plan of the applied CSV set
        // (held here) is not asked for, and the screen never reads as that set's "Brought in".
        const csvSet = query(database, 'SELECT set_id FROM import_runs ORDER BY started_at DESC LIMIT 1');
        const releaseSet = await holdSetRow(database, csvSet);
        try {
          const releaseRecords = await holdSourceRecords(database);
          try {
            await start.click();
            await until(async () => Number(query(database, waitingOnLocks)) >= 1, 'the batch held');
            await page.getByRole('heading', { name: 'Bringing the records in' }).waitFor();
            await page.getByText('reading the file', { exact: true }).waitFor();
            expect(query(database, waitingOnLocks)).toBe('1');
          } finally {
            releaseRecords();
          }
          await page.getByText('ready — waiting for your review').waitFor();
          await page.getByText('The whole file has been read ·').waitFor();
          await page.getByRole('button', { name: 'Apply — all or nothing' }).waitFor();
        } finally {
          releaseSet();
        }
        await applyReview(page, name);

        // The database file: its table chosen, then a new mapping of its columns.
        await openBringIn(page);
        const sqlite = join(host.folder, 'collection.sqlite');
        const made = spawnSync('/usr/bin/python3', ['-c', makeSqlite, sqlite], { encoding: 'utf8' });
        if (made.status !== 0) throw new Error('python3: ' + made.stderr);
        await pick(page, sqlite);
        await page.getByText('collection.sqlite is a database file, so it is read as one, not as a spreadsheet file.').waitFor();
        await page.getByLabel('Table').selectOption('objects');
        await until(async () => (await page.getByLabel('Table').inputValue()) === 'objects', 'the table');
        await page.locator('.shape-line', { hasText: ' rows · 3 columns · read only' }).waitFor();
        // A saved mapping that fits the table is loaded once the saved mappings are read: the new
        // one is started after that, so the load does not replace what is typed.
        await page.getByText('Loading the saved mapping…').waitFor({ state: 'detached' });
        await mappingSelect.selectOption('__new__');
        await page.getByLabel('Name of this mapping').fill('Objects database');
        await page.getByLabel('Column for Source identifier').selectOption('id');
        await page.getByLabel('Column for Title').selectOption('title');
        await page.getByLabel('Column for Artist').selectOption('maker');
        await page.getByRole('button', { name: 'Save this mapping' }).click();
        await page.getByText('Saved. The preview now uses “Objects database”.').waitFor();
        await preview.getByRole('cell', { name: 'Work 1 – ü', exact: true }).waitFor();
        await preview.getByRole('cell', { name: 'Maker 1', exact: true }).waitFor();
        await shoot(page, 'bringin-database-' + scheme);
        await start.click();
        await page.getByText('ready — waiting for your review').waitFor();
        await applyReview(page, name);

        // A later correction of a work the CSV brought in.
        const works = await firstWorks(page, { query: 'Sunflowers' }, 5);
        const sunflowers = works.find((work) => work.title === 'Sunflowers')!;
        await invoke(page, 'stage_correction', {
          workId: sunflowers.id,
          field: 'date_text',
          value: 'c. 1888',
          citation: 'Letter of 1889',
        });
        const plan = await invoke<{ hash: string }>(page, 'promotion_plan');
        await invoke(page, 'promote', { reviewedHash: plan.hash });

        // A program's proposals for four works the CSV brought in, waiting in a set of their own, as
        // a program run leaves them.
        const setId = '5e7a0000-0000-4000-8000-0000000000' + (scheme === 'light' ? '01' : '02');
        query(
          database,
          "INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state) VALUES ('" +
            setId +
            "', 'runner', 'Medium finder', 'runner:medium', 'ready'); " +
            'INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, field, value, source_type, layer, reference, confidence) ' +
            "SELECT '" +
            setId +
            "', row_number() OVER (ORDER BY source_id::int), 'fact', id, 'medium', to_jsonb('Oil on canvas ' || source_id), " +
            "'internet', 'internet', CASE WHEN source_id::int < 5 THEN 'https://www.wikidata.org/wiki/Q' || source_id " +
            "ELSE 'https://catalogue.example/' || source_id END, 'high' FROM art_works WHERE source = 'tms' AND source_id IN ('2', '3', '4', '5')",
        );

        // History: the receipts, newest first; the CSV's undo is refused for the later correction.
        await page.getByRole('button', { name: 'History', exact: true }).first().click();
        const table = page.getByRole('table', { name: 'Changes' });
        await table.getByRole('row').nth(4).waitFor();
        const applied = table.getByRole('row', { name: /Change applied/ });
        expect(await applied.count()).toBeGreaterThanOrEqual(3);
        await page.getByText(/^4 of 4 changes/).waitFor();
        await shoot(page, 'history-' + scheme);
        await applied.nth(3).getByRole('button', { name: 'Undo' }).click();
        const refused = page.getByRole('alert').filter({ hasText: "This change can't be undone as it stands." });
        await refused.waitFor();
        // One line for the later correction, in the screens' words.
        await refused.locator('li').filter({ hasText: /: changed Date of 1 work again — “Sunflowers”$/ }).waitFor();
        await refused.getByText('Undo the later changes first, or change these works by hand.').waitFor();
        await shoot(page, 'history-conflicts-' + scheme);

        // The proposals: one rejected, two accepted and split off to be applied, one left waiting.
        const card = page.getByRole('region', { name: 'Proposals of Medium finder' });
        await card.getByRole('heading', { name: '4 proposals waiting' }).waitFor();
        await card.getByRole('group', { name: 'Filter by source' }).getByRole('button', { name: /^wikidata\.org 3$/ }).waitFor();
        // The marks show while a card is hovered.
        const mark = async (name: string, work: string) => {
          await card.locator('.proposal', { hasText: work + ' (medium)' }).hover();
          await card.getByRole('button', { name: name + ' ' + work + ' (medium)' }).click();
        };
        await mark('Reject', 'Study 2');
        await mark('Accept', 'Study 3');
        await mark('Accept', 'Study 4');
        expect(await card.getByRole('button', { name: 'Accept Study 2 (medium)' }).count()).toBe(0);
        const bar = card.getByRole('group', { name: 'Review decisions' });
        await bar.getByText('2 accepted · 1 rejected').waitFor();
        await shoot(page, 'proposals-' + scheme);
        await bar.getByRole('button', { name: 'Confirm accepted proposals' }).click();
        await card.getByRole('heading', { name: '1 proposals waiting' }).waitFor();
        await page.getByText(/^5 of 5 changes/).waitFor();
        expect(
          query(database, "SELECT count(*) FROM trezzolane_workspace.staged_set_rows WHERE set_id = '" + setId + "'"),
        ).toBe('1');

        // The database file's bring-in, the newest apply, is undone whole.
        const databaseRow = applied.nth(2);
        await databaseRow.getByRole('button', { name: 'Undo' }).click();
        await table.locator('.badge', { hasText: 'undone' }).waitFor();
        await page.getByText(/^6 of 6 changes/).waitFor();
        await table.getByRole('row', { name: /Undo of “/ }).waitFor();

        // The filter works on the loaded rows.
        await page.getByLabel('Filter by what, who or when').fill('nothing like this');
        await page.getByText(/^No changes match this filter/).waitFor();
        await page.getByLabel('Filter by what, who or when').fill('');
        await table.waitFor();
        await shoot(page, 'history-undone-' + scheme);

        expect(refusals).toEqual([]);
      } finally {
        await browser.close();
      }
    });
  }
});

describe('the origin a preview names', () => {
  it('is the one the works brought in carry', async () => {
    const browser = await openBrowser('light');
    try {
      const folder = join(host.folder, 'libraries', 'walk');
      mkdirSync(folder, { recursive: true });
      await command(host, 'library_create', { name: 'Walk', folder, label: 'sample' });
      const page = await browser.context.newPage();
      const refusals = watchRefusals(page, expectedFailures);
      await page.goto(host.url + '/?token=' + host.token);
      const database = (await invoke<{ info: { database: string } }>(page, 'library_status')).info.database;

      // A name of two words: the mapping's id is walk-map and its source key walk_map.
      const csv = join(host.folder, 'walk.csv');
      writeFileSync(csv, 'Number,Title,dateText\nWM/1,Harbour,1890\nWM/2,Dunes,1891\n');
      await newCsvMapping(host, page, csv, 'Walk map', [
        ['Source identifier', 'Number'],
        ['Title', 'Title'],
        ['Date', 'dateText'],
      ]);
      await page.getByRole('button', { name: 'Save this mapping' }).click();
      await page.getByText('Saved. The preview now uses “Walk map”.').waitFor();
      const origin = page.locator('.source-check code');
      await origin.waitFor();
      const named = await origin.textContent();
      expect(named).toBe('record:walk_map/WM/1');

      await page.getByRole('button', { name: /^Bring in all .*…$/ }).click();
      await page.getByText('ready — waiting for your review').waitFor();
      await applyReview(page, 'Walk');
      // The work's date, as its Work screen reads it.
      const workId = query(database, "SELECT id FROM art_works WHERE source_id = 'WM/1'");
      const record = await invoke<{ fields: { field: string; values: { reference: string | null }[] }[] }>(
        page,
        'work_record',
        { id: workId },
      );
      const date = record.fields.find((field) => field.field === 'date_text');
      expect(date?.values.map((value) => value.reference)).toEqual([named + '#dateText']);
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }
  });
});
