// A museum's library whose every table another session holds (a VACUUM FULL of the whole database,
// another copy's upgrade), with thirty writes and two hundred reads of it asked at once through the
// bridge: the commands that need no table answer at their usual speed, another library opens, and
// every waiting command ends by its bound, counted from when it was asked, with the sentence that
// names the holder. Nothing the writes were to write is written. By hand only (docs/building.md):
// TC_HELD_WORKS sets the size of the library brought in through the page, and the program's own
// bound of a minute holds.
import { spawn, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  command,
  firstWorks,
  needBesideServer,
  openApply,
  openBrowser,
  openFrame,
  psql,
  readWholeCsv,
  startHost,
  until,
  writeMuseumExport,
  type Host,
} from './host';

const works = Number(process.env.TC_HELD_WORKS ?? '0');
const bound = 60_000;

let host: Host | undefined;

const expectedFailures = [
  'walk_script',
  'update_check',
  'other_copies',
  'work_hidden',
  'mapping_list',
  'picture_folders',
  'workspace_status',
  'import_runs',
  'receipts',
  'catalog_count',
  'catalog_page',
  'library_status',
  'app_config',
  'proposals_ready_sets',
  'runner_runs',
  'groups_count',
  'groups_page',
  'settings_get',
];

beforeAll(async () => {
  if (works === 0) return;
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

// A command asked over the bridge the page uses (POST /ipc/<name> with the page's token and origin),
// from here: the browser sends at most six requests to one host at a time, which would queue the
// crowd in the browser instead of in the program. Gives when it answered and its sentence, if any.
async function ask(name: string, args: Record<string, unknown>): Promise<{ ms: number; failure: string | null }> {
  const started = performance.now();
  const response = await fetch(host!.url + '/ipc/' + name, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Token': host!.token, Origin: host!.url },
    body: JSON.stringify(args),
  });
  const body = (await response.json()) as { error?: string };
  const ms = performance.now() - started;
  if (response.status === 200) return { ms, failure: null };
  return { ms, failure: body.error ?? JSON.stringify(body) };
}

// Every table of the library held ACCESS EXCLUSIVE by a session of the same login, until released.
async function holdEveryTable(database: string): Promise<{ name: string; release: () => void }> {
  const tables = psql(
    database,
    "SELECT string_agg(format('%I.%I', n.nspname, c.relname), ', ') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace " +
      "WHERE c.relkind IN ('r', 'p') AND c.relpersistence <> 't' AND n.nspname NOT IN ('pg_catalog', 'information_schema') " +
      "AND n.nspname NOT LIKE 'pg_toast%'",
  );
  const holder: ChildProcess = spawn(
    'psql',
    ['-h', process.env.TC_TEST_PG_HOST!, '-p', process.env.TC_TEST_PG_PORT!, '-U', process.env.TC_TEST_PG_USER!, '-d', database,
      '-v', 'ON_ERROR_STOP=1', '-At', '-c', "SET application_name = 'vacuum full of everything'", '-c', 'BEGIN',
      '-c', 'LOCK TABLE ' + tables + ' IN ACCESS EXCLUSIVE MODE', '-c', 'SELECT pg_sleep(900) /* held tables */'],
    { env: { ...process.env, PGPASSWORD: process.env.TC_TEST_PG_PASSWORD }, stdio: ['ignore', 'ignore', 'inherit'] },
  );
  const holding = "FROM pg_stat_activity WHERE query LIKE '%held tables%' AND state = 'active' AND pid <> pg_backend_pid()";
  await until(async () => psql(database, 'SELECT count(*) ' + holding) === '1', 'the lock on every table', 600_000);
  const row = psql(database, "SELECT pid || '|' || usename || '|' || coalesce(host(client_addr), '') " + holding).split('|');
  const address = row[2] === '' ? '' : ', address ' + row[2];
  return {
    name: 'role "' + row[1] + '", application "vacuum full of everything"' + address + ', server process ' + row[0],
    release: () => {
      psql(database, 'SELECT pg_terminate_backend(pid) ' + holding);
      holder.kill('SIGTERM');
    },
  };
}

const round = (ms: number) => Math.round(ms);
function spread(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (share: number) => round(sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))] ?? 0);
  return 'fastest ' + at(0) + ' ms, median ' + at(0.5) + ' ms, slowest ' + at(1) + ' ms';
}

// The commands that need no table, each timed from its asking to its answer.
async function freeOfTables(otherId: string | null): Promise<string[]> {
  const times: string[] = [];
  const timed = async (what: string, command: string, args: Record<string, unknown>, failure: string | null) => {
    const answer = await ask(command, args);
    expect(answer.failure).toBe(failure);
    times.push(what + ' ' + round(answer.ms) + ' ms');
  };
  await timed('settings_get', 'settings_get', {}, null);
  await timed('library_list', 'library_list', {}, null);
  await timed('library_backup_status', 'library_backup_status', {}, null);
  await timed(
    'a refusal for a missing argument',
    'stage_correction',
    { workId: '0b0e2a44-5d1c-4c8e-9a57-1f1f3f0d2c11', field: 'title' },
    'command stage_correction missing required key value',
  );
  if (otherId !== null) await timed('library_open of another library', 'library_open', { id: otherId }, null);
  return times;
}

describe('every table of a museum library held', () => {
  it.runIf(works > 0)('holds up only the commands that need a table, and those only until their bound', async () => {
    const browser = await openBrowser('light');
    try {
      // The libraries are made before the page is open, so no read of the starting page straddles their making.
      const other = await command<{ id: string }>(host!, 'library_create', { name: 'Another', folder: join(host!.folder, 'libraries', 'another') });
      const name = 'Held';
      const library = await command<{ id: string; database: string }>(host!, 'library_create', { name, folder: join(host!.folder, 'libraries', 'held') });
      const db = library.database;
      const { page } = await openFrame(browser.context, host!, expectedFailures);
      const csv = join(host!.folder, 'export.csv');
      writeMuseumExport(csv, works, 1, () => false);
      const broughtIn = performance.now();
      await readWholeCsv(host!, page, csv, works, 3_600_000);
      await (await openApply(page, name)).waitFor({ state: 'detached', timeout: 3_600_000 });
      await page.getByRole('heading', { name: 'Brought in', exact: true }).waitFor();
      expect(psql(db, 'SELECT count(*) FROM art_works')).toBe(String(works));
      const bringIn = (performance.now() - broughtIn) / 1000;
      const someWorks = (await firstWorks(page, {}, 30)).map((work) => work.id);
      const usual = await freeOfTables(other.id);
      // And back: the crowd asks of this library.
      expect((await ask('library_open', { id: library.id })).failure).toBe(null);
      const staged = psql(db, 'SELECT count(*) FROM trezzolane_workspace.staged_changes');
      const events = psql(db, 'SELECT count(*) FROM archive_events');

      // The catalogue's upkeep after the bring-in (its catch-up, the rebuild of the works' indexes
      // and their vacuum) ends first: the lock would wait for it, and every command behind the lock.
      let quiet = 0;
      await until(
        async () => {
          const busy = psql(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state <> 'idle' AND pid <> pg_backend_pid()");
          quiet = busy === '0' ? quiet + 1 : 0;
          return quiet >= 30;
        },
        'the upkeep after the bring-in',
        3_600_000,
      );
      console.log('brought in; the upkeep has ended');
      const held = await holdEveryTable(db);
      console.log('every table held');
      const sentence = (seconds: number) =>
        "waiting for the library's database: another connection holds it (" + held.name + ') and did not let go within ' + seconds +
        ' seconds; try again once it has';
      const everything = {};
      const writes = (n: number): [string, Record<string, unknown>] => {
        const work = someWorks[n % someWorks.length];
        const kinds: [string, Record<string, unknown>][] = [
          ['stage_correction', { workId: work, field: 'title', value: 'Retitled while held ' + n }],
          ['stage_withdraw_work', { workId: work, reason: 'on loan' }],
          ['work_set_hidden', { workId: work, reason: 'rights checked again' }],
          ['promote', { reviewedHash: '0'.repeat(64) }],
          ['discard_all_staged', {}],
        ];
        return kinds[n % kinds.length]!;
      };
      const reads: [string, Record<string, unknown>][] = [
        ['catalog_count', { filter: everything, exact: true }],
        ['catalog_page', { filter: everything, order: 'arrival', after: null, limit: 50 }],
        ['library_status', {}],
        ['workspace_status', {}],
        ['receipts', {}],
        ['recent_audit', { limit: 20 }],
        ['groups_count', {}],
        ['import_runs', {}],
      ];
      const lines: string[] = [];
      for (const opening of [false, true]) {
        const asked: Promise<{ write: boolean; ms: number; failure: string | null }>[] = [];
        for (let n = 0; n < 230; n += 1) {
          const write = n % 23 < 3;
          const [command, args] = write ? writes(n) : reads[n % reads.length]!;
          asked.push(ask(command, args).then((answer) => ({ write, ...answer })));
        }
        await new Promise((resolve) => setTimeout(resolve, 2_000));
        const free = await freeOfTables(opening ? other.id : null);
        const answers = await Promise.all(asked);
        const held = answers.filter((answer) => answer.failure === sentence(bound / 1000));
        const changed = answers.filter((answer) => answer.failure === 'The open library changed while this was read; ask again.');
        const other_ = answers.filter((answer) => !held.includes(answer) && !changed.includes(answer));
        lines.push(
          (opening ? 'with another library opened: ' : 'beside the lock: ') + free.join(', ') +
            '; writes ended ' + spread(answers.filter((answer) => answer.write).map((answer) => answer.ms)) +
            '; reads ended ' + spread(answers.filter((answer) => !answer.write).map((answer) => answer.ms)) +
            '; ' + held.length + " with the holder's sentence, " + changed.length + ' saying the library changed' +
            (other_.length > 0 ? ', others: ' + JSON.stringify([...new Set(other_.map((answer) => answer.failure))]) : ''),
        );
        expect(other_).toEqual([]);
        expect(changed.every((answer) => opening && !answer.write)).toBe(true);
        for (const answer of answers) expect(answer.ms).toBeLessThan(bound + 5_000);
      }
      held.release();
      expect(psql(db, 'SELECT count(*) FROM trezzolane_workspace.staged_changes')).toBe(staged);
      expect(psql(db, 'SELECT count(*) FROM archive_events')).toBe(events);
      console.log(
        works.toLocaleString('en-US') + ' works brought in and applied in ' + bringIn.toFixed(1) + ' s; alone: ' + usual.join(', ') + '; ' + lines.join('; '),
      );
    } finally {
      await browser.close();
    }
  }, 7_200_000);
});
