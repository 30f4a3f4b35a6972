// The backup rows of Settings in Chromium against the test host and the beside server: a backup made
// now, the newest backup checked, and that backup restored into a new library that opens, or over
// which the library pressed while it was restored opens.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Route } from 'playwright-core';
import { command, errorLog, invoke, needBesideServer, openBrowser, openFrame, startHost, testRequest, shoot, until, type Host } from './host';

let host: Host | undefined;
let keyring: { folder: string; busPid: number } | undefined;

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'picture_folders'];

// Backups are locked with a key kept in the user's keyring: the host gets a session bus of its own
// with a throw-away, unlocked keyring.
function startKeyring(): void {
  const folder = mkdtempSync(join(tmpdir(), 'tc-keyring-'));
  mkdirSync(join(folder, 'home'), { mode: 0o700 });
  mkdirSync(join(folder, 'run'), { mode: 0o700 });
  // What the bus starts (the keyring, a document portal) takes the bus's home and runtime folder: the
  // scratch folder's, never the user's, so a portal's mount goes with the folder.
  const folders = { HOME: join(folder, 'home'), XDG_RUNTIME_DIR: join(folder, 'run') };
  const bus = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], {
    env: { ...process.env, ...folders },
    encoding: 'utf8',
  });
  if (bus.status !== 0) throw new Error('dbus-daemon: ' + bus.stderr);
  const [address, pid] = bus.stdout.trim().split('\n');
  keyring = { folder, busPid: Number(pid) };
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    ...folders,
    DBUS_SESSION_BUS_ADDRESS: address,
  };
  const unlocked = spawnSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], {
    env,
    input: 'keyring-test-password',
    stdio: ['pipe', 'ignore', 'pipe'],
    encoding: 'utf8',
  });
  if (unlocked.status !== 0) throw new Error('gnome-keyring-daemon: ' + unlocked.stderr);
  process.env.DBUS_SESSION_BUS_ADDRESS = address!;
}

// The host reaches the beside server with PGUSER and PGPASSWORD in its own environment and no
// password file anywhere: the PostgreSQL programs must sign in exactly as its own connections do.
beforeAll(async () => {
  needBesideServer();
  startKeyring();
  const home = join(keyring!.folder, 'home');
  const kept = { HOME: process.env.HOME };
  process.env.HOME = home;
  try {
    host = await startHost();
  } finally {
    Object.assign(process.env, kept);
  }
});

afterAll(async () => {
  await host?.stop();
  if (keyring !== undefined) {
    // The keyring daemon ends with its bus.
    process.kill(keyring.busPid);
    // A document portal may outlive the bus with its file system still mounted.
    spawnSync('fusermount3', ['-u', '-z', join(keyring.folder, 'run', 'doc')], { stdio: 'ignore' });
    rmSync(keyring.folder, { recursive: true, force: true });
  }
});

describe('the backup rows of Settings', () => {
  it('make, check and restore a backup', async () => {
    const base = realpathSync(host!.folder);
    const restoredFolder = join(base, 'restored');
    mkdirSync(restoredFolder);
    const browser = await openBrowser('light');
    try {
      // The library is made before the page is open, so no read of the starting page straddles its making.
      await command(host!, 'library_create', { name: 'Kept Safe', folder: join(base, 'libraries', 'kept') });
      const { page, refusals } = await openFrame(browser.context, host!, expectedFailures);
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      const backups = page.getByRole('region', { name: 'Backups' });

      // Opening the library made its first backup; another is made now (within the same second it
      // takes that backup's name).
      await backups.getByText(/^Last backup .* · 1 kept$/).waitFor();
      await backups.getByRole('button', { name: 'Back up now' }).click();
      await backups.getByText('A backup was made.').waitFor();
      await backups.getByText(/^Last backup .* · [12] kept$/).waitFor();

      await backups.getByRole('button', { name: 'Check the newest backup' }).click();
      await backups
        .getByText(/^The newest backup was restored into a scratch copy and reads whole: 0 works/)
        .waitFor({ timeout: 60_000 });
      await shoot(page, 'settings-backups-light');

      // The newest backup, restored into an empty folder as a new library, which is then the open one.
      const status = await invoke<{ folder: string }>(page, 'library_backup_status');
      const files = readdirSync(status.folder).filter((file) => file.endsWith('.dump')).sort();
      expect(files.length).toBeGreaterThan(0);
      const restore = page.getByRole('region', { name: 'Restore' });
      // The restore form filled in: the backup and the folder chosen in the choosers, the name typed.
      const fillRestore = async (file: string, name: string, folder: string) => {
        await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
        await testRequest(host!, '/test/pick', { path: file });
        await restore.getByRole('button', { name: 'Choose the backup…' }).click();
        await restore.getByText(basename(file), { exact: true }).waitFor();
        await restore.getByLabel('Name of the restored library').fill(name);
        await testRequest(host!, '/test/pick', { path: folder });
        await restore.getByRole('button', { name: 'Choose…' }).click();
        await restore.getByText(folder, { exact: true }).waitFor();
      };
      const newest = join(status.folder, files[files.length - 1]!);
      await fillRestore(newest, 'Kept Again', restoredFolder);
      await restore.getByRole('button', { name: 'Restore', exact: true }).click();
      const done = page.getByText('The backup was restored into a new library, “Kept Again”, which is now open.');
      await done.or(restore.getByRole('alert')).waitFor({ timeout: 60_000 });
      // A failed restore tells its cause only in the error log.
      expect(errorLog(host!)).toEqual([]);
      await done.waitFor();
      const list = await invoke<{ current: string; libraries: { id: string; name: string }[] }>(page, 'library_list');
      expect(list.libraries.map((library) => library.name).sort()).toEqual(['Kept Again', 'Kept Safe']);
      expect(list.libraries.find((library) => library.id === list.current)?.name).toBe('Kept Again');
      expect(existsSync(join(restoredFolder, 'library.json'))).toBe(true);

      // A plain dump of the first library, as another tool makes it: restored only once the curator
      // says they trust where it came from.
      const first = list.libraries.find((library) => library.name === 'Kept Safe')!;
      const database = (await invoke<{ libraries: { id: string; database: string }[] }>(page, 'library_list'))
        .libraries.find((library) => library.id === first.id)!.database;
      const plain = join(base, 'handed-over.dump');
      const dumped = spawnSync(
        'pg_dump',
        ['-h', process.env.TC_TEST_PG_HOST!, '-p', process.env.TC_TEST_PG_PORT!, '-U', process.env.TC_TEST_PG_USER!,
          '-Fc', '-f', plain, database],
        { env: { ...process.env, PGPASSWORD: process.env.TC_TEST_PG_PASSWORD }, encoding: 'utf8' },
      );
      expect(dumped.stderr).toBe('');
      const plainFolder = join(base, 'from-a-dump');
      mkdirSync(plainFolder);
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      await fillRestore(plain, 'Handed Over', plainFolder);
      await restore.getByRole('button', { name: 'Restore', exact: true }).click();
      await restore.getByRole('alert').getByText(/^This file is a plain database dump, not a backup this app locked/).waitFor();
      await restore.getByLabel('I trust the source of this file').check();
      await shoot(page, 'settings-restore-trust-light');
      await restore.getByRole('button', { name: 'Restore', exact: true }).click();
      const plainDone = page.getByText('The backup was restored into a new library, “Handed Over”, which is now open.');
      await plainDone.or(restore.getByRole('alert').getByText(/could not/)).waitFor({ timeout: 60_000 });
      // The page reports the refusal it showed; nothing else went wrong.
      expect(errorLog(host!).map((entry) => entry.message)).toEqual([
        'This file is a plain database dump, not a backup this app locked, and a dump can carry commands that run while it is restored. Restore it only if it comes from a source you trust: confirm that, then restore again.',
      ]);
      await plainDone.waitFor();
      expect(existsSync(join(plainFolder, 'library.json'))).toBe(true);

      // A library pressed while a restore runs is opened over the restored one, and the message says
      // so. The restore's answer reaches the page once the pressed library is shown.
      const twiceFolder = join(base, 'kept-twice');
      mkdirSync(twiceFolder);
      await fillRestore(newest, 'Kept Twice', twiceFolder);
      let pressMade = () => {};
      const pressed = new Promise<void>((resolve) => (pressMade = resolve));
      const holdAnswer = async (route: Route) => {
        const response = await route.fetch({ timeout: 120_000 });
        await pressed;
        await route.fulfill({ response });
      };
      await page.route('**/ipc/library_restore', holdAnswer);
      await restore.getByRole('button', { name: 'Restore', exact: true }).click();
      await page.getByRole('button', { name: 'Libraries', exact: true }).click();
      const switcher = page.locator('nav.sidebar').getByRole('region', { name: 'Libraries' });
      await switcher.locator('.switcher-row', { hasText: 'Kept Safe' }).click();
      await page.locator('.nav-bar h1', { hasText: 'Kept Safe' }).waitFor();
      pressMade();
      await page
        .getByText(
          'The backup was restored into a new library, “Kept Twice”, which is now among your libraries. “Kept Safe”, which you chose while it was restored, is open.',
        )
        .waitFor({ timeout: 120_000 });
      await page.unroute('**/ipc/library_restore', holdAnswer);
      expect(await page.getByText('“Kept Twice”, which is now open.').count()).toBe(0);
      await until(async () => {
        const now = await invoke<{ current: string; libraries: { id: string; name: string }[] }>(page, 'library_list');
        return now.libraries.find((library) => library.id === now.current)?.name === 'Kept Safe';
      }, 'Kept Safe open in the program');
      expect((await page.locator('.nav-bar h1').textContent())?.startsWith('Kept Safe')).toBe(true);
      expect(existsSync(join(twiceFolder, 'library.json'))).toBe(true);
      // The one refusal is the plain dump's first restore, before the curator trusted it.
      expect(refusals).toEqual([expect.stringContaining('/ipc/library_restore')]);
    } finally {
      await browser.close();
    }
  }, 300_000);
});
