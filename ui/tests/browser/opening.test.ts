// The reopen at start when another connection holds the library's database (a copy of the program
// killed in the middle of a change, whose statement the server still runs): the start-up gate says
// who the opening waits for, and lets the page in once the library has opened.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { artifactPath, invoke, needBesideServer, openBrowser, startHost, watchRefusals, type Host } from './host';

let first: Host | undefined;
let again: Host | undefined;
let holder: ChildProcess | undefined;

beforeAll(() => {
  needBesideServer();
});

afterAll(async () => {
  holder?.kill('SIGKILL');
  await again?.stop();
  if (again === undefined && first !== undefined) {
    await first.stop();
    await (await startHost({ again: first.folder })).stop();
  }
});

// A psql session that takes the writers' lock of the database in a transaction it keeps open;
// resolves once it holds the lock.
async function holdWritersLock(database: string): Promise<ChildProcess> {
  const child = spawn(
    'psql',
    ['-h', process.env.TC_TEST_PG_HOST!, '-p', process.env.TC_TEST_PG_PORT!, '-U', process.env.TC_TEST_PG_USER!,
      '-d', database, '-v', 'ON_ERROR_STOP=1', '-At'],
    { env: { ...process.env, PGPASSWORD: process.env.TC_TEST_PG_PASSWORD }, stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const lines = createInterface({ input: child.stdout! });
  const held = new Promise<void>((resolve, reject) => {
    lines.on('line', (line) => {
      if (line === 'held') resolve();
    });
    child.once('exit', (code) => reject(new Error('psql ended with status ' + code)));
  });
  child.stdin!.write("BEGIN;\nSELECT pg_advisory_xact_lock(7106060);\n\\echo held\n");
  await held;
  return child;
}

describe('the reopen at start', () => {
  it('says who holds the library while it waits, and opens once it lets go', async () => {
    first = await startHost({ restartable: true });
    const browser = await openBrowser('dark');
    try {
      let database: string;
      {
        const page = await browser.context.newPage();
        await page.goto(first.url + '/?token=' + first.token);
        const made = await invoke<{ database: string }>(page, 'library_create', {
          name: 'Held at start',
          folder: first.folder + '/libraries/held',
          label: 'sample',
        });
        database = made.database;
        await page.close();
      }
      await first.stop();

      holder = await holdWritersLock(database);
      again = await startHost({ again: first.folder });
      const page = await browser.context.newPage();
      const refusals = watchRefusals(page, ['walk_script', 'update_check', 'other_copies', 'mapping_list']);
      await page.goto(again.url + '/?token=' + again.token);
      const gate = page.getByRole('status');
      await gate.getByText('Opening your library…').waitFor();
      const note = gate.getByText(/^It waits for another connection that holds the library's database \(role ".*", application "psql"/);
      await note.waitFor();
      expect(await note.textContent()).toMatch(/, for at most 60 seconds\.$/);
      expect(await page.locator('.nav-bar').count()).toBe(0);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: artifactPath('gate-waiting-dark.png') });

      holder.stdin!.end();
      await page.locator('.nav-bar').waitFor();
      const status = await invoke<{ info: { database: string } }>(page, 'library_status');
      expect(status.info.database).toBe(database);
      expect(await page.getByText(/waiting for the library's database/).count()).toBe(0);
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }
  });
});
