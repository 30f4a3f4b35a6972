// The backup rows of Settings in Chromium against the test host and the beside server: a backup made
// now, the newest backup checked, and that backup restored into a new library that opens.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { errorLog, invoke, needBesideServer, openBrowser, openFrame, startHost, testRequest, shoot, type Host } from './host';

let host: Host | undefined;
let keyring: { folder: string; busPid: number } | undefined;

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'picture_folders'];

// The PostgreSQL programs sign in as the operating-system user with the password file of their
// HOME, as a museum's own server arranges for its users: a login role of that name, a member of the
// test role, with the test role's password, that may make databases (attributes are not handed down
// to members). The host's own connections use that role too, so what the programs restore belongs
// to the role the library then opens with. Test programs change that role one at a time. Answers
// the role.
function toolsRole(home: string): string {
  const role = userInfo().username;
  const admin = process.env.TC_TEST_PG_USER!;
  const password = process.env.TC_TEST_PG_PASSWORD!;
  if (role !== admin) {
    const sql =
      "SELECT pg_advisory_lock(hashtext('tc tests os role'));" +
      "SELECT format('CREATE ROLE %I LOGIN', :'role') WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'role') \\gexec\n" +
      "SELECT format('ALTER ROLE %I LOGIN CREATEDB PASSWORD %L', :'role', :'password') \\gexec\n" +
      "SELECT format('GRANT %I TO %I', :'admin', :'role') \\gexec\n" +
      "SELECT pg_advisory_unlock(hashtext('tc tests os role'));";
    const done = spawnSync(
      'psql',
      ['-h', process.env.TC_TEST_PG_HOST!, '-p', process.env.TC_TEST_PG_PORT!, '-U', admin, '-d', 'postgres',
        '-v', 'ON_ERROR_STOP=1', '-v', 'role=' + role, '-v', 'password=' + password, '-v', 'admin=' + admin, '-q'],
      { env: { ...process.env, PGPASSWORD: password }, input: sql, encoding: 'utf8' },
    );
    if (done.status !== 0) throw new Error('psql: ' + done.stderr);
  }
  writeFileSync(join(home, '.pgpass'), '*:*:*:' + role + ':' + password + '\n', { mode: 0o600 });
  return role;
}

// Backups are locked with a key kept in the user's keyring: the host gets a session bus of its own
// with a throw-away, unlocked keyring.
function startKeyring(): void {
  const folder = mkdtempSync(join(tmpdir(), 'tc-keyring-'));
  mkdirSync(join(folder, 'home'), { mode: 0o700 });
  mkdirSync(join(folder, 'run'), { mode: 0o700 });
  const bus = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], {
    encoding: 'utf8',
  });
  if (bus.status !== 0) throw new Error('dbus-daemon: ' + bus.stderr);
  const [address, pid] = bus.stdout.trim().split('\n');
  keyring = { folder, busPid: Number(pid) };
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: join(folder, 'home'),
    XDG_RUNTIME_DIR: join(folder, 'run'),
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

beforeAll(async () => {
  needBesideServer();
  startKeyring();
  const home = join(keyring!.folder, 'home');
  const role = toolsRole(home);
  const kept = { HOME: process.env.HOME, TC_TEST_PG_USER: process.env.TC_TEST_PG_USER };
  process.env.HOME = home;
  process.env.TC_TEST_PG_USER = role;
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
      const { page, refusals } = await openFrame(browser.context, host!, expectedFailures);
      await invoke(page, 'library_create', { name: 'Kept Safe', folder: join(base, 'libraries', 'kept') });
      await page.reload();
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
      await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
      await testRequest(host!, '/test/pick', { path: join(status.folder, files[files.length - 1]!) });
      await restore.getByRole('button', { name: 'Choose the backup…' }).click();
      await restore.getByText(files[files.length - 1]!, { exact: true }).waitFor();
      await restore.getByLabel('Name of the restored library').fill('Kept Again');
      await testRequest(host!, '/test/pick', { path: restoredFolder });
      await restore.getByRole('button', { name: 'Choose…' }).click();
      await restore.getByText(restoredFolder, { exact: true }).waitFor();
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
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }
  });
});
