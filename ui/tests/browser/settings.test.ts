// Settings and Help in Chromium against the test host and the beside server: libraries made, opened,
// moved and added back from Settings; picture folders and the small pictures folder chosen; the
// settings that survive a restart of the program on the same support folder; Help, and the
// "contact-support" event of the Help menu.
import { existsSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { artifactPath, invoke, openBrowser, needBesideServer, quiet, startHost, testRequest, watchRefusals, type Host } from './host';

let first: Host | undefined;
let again: Host | undefined;

// Failed answers this test expects: the commands the frame asks that fail without a library or in
// this build, the failure it makes itself, and an add of a folder that holds no library.
const expectedFailures = [
  'walk_script',
  'update_check',
  'other_copies',
  'picture_folders',
  'library_status',
  'library_add_existing',
  'library_backup_status',
];

beforeAll(async () => {
  needBesideServer();
  first = await startHost({ restartable: true });
});

afterAll(async () => {
  await again?.stop();
  if (again === undefined && first !== undefined) {
    // The first host kept its libraries' databases for a restart that did not come: a last host on
    // its folder drops them.
    await first.stop();
    await (await startHost({ again: first.folder })).stop();
  }
});

async function shoot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: artifactPath(name + '.png'), fullPage: true });
}

// Settings drawn afresh: away to Help and back.
async function reopenSettings(page: Page): Promise<Locator> {
  await page.getByRole('button', { name: 'Help', exact: true }).click();
  await page.getByText('Five things people do first.').waitFor();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  return settingsReady(page);
}

async function settingsReady(page: Page): Promise<Locator> {
  const screen = page.locator('.settings-screen');
  await screen.getByRole('heading', { name: 'The curator' }).waitFor();
  return screen;
}

function row(screen: Locator, name: string | RegExp): Locator {
  return screen.locator('.settings-row', { hasText: name });
}

async function actionDialog(page: Page, title: string, fields: Record<string, string>): Promise<Locator> {
  const dialog = page.getByRole('dialog', { name: title });
  for (const [label, value] of Object.entries(fields)) await dialog.getByLabel(label).fill(value);
  await dialog.getByRole('button', { name: 'Continue' }).click();
  return dialog;
}

describe('the Settings and Help screens', () => {
  it('manage the libraries and keep the settings across a restart', async () => {
    const host = first!;
    const base = realpathSync(host.folder);
    const pictures = join(base, 'pictures');
    const otherPictures = join(base, 'more pictures');
    const thumbs = join(base, 'thumbs elsewhere');
    const moved = join(base, 'moved', 'a');
    for (const folder of [pictures, otherPictures, thumbs, join(base, 'empty')]) mkdirSync(folder, { recursive: true });
    writeFileSync(join(base, 'old.dump'), 'not a backup');

    const browser = await openBrowser('light');
    try {
      const page = await browser.context.newPage();
      const refusals = watchRefusals(page, expectedFailures);
      await page.goto(host.url + '/?token=' + host.token);

      // Help shows without a library; the Help menu's "contact-support" leads to Settings.
      await page.getByRole('button', { name: 'Help', exact: true }).click();
      await page.getByText('Five things people do first.').waitFor();
      await page.getByRole('heading', { name: 'Back up and restore' }).waitFor();
      expect(await page.locator('.help-screen b', { hasText: 'Apply — all or nothing' }).count()).toBe(1);
      await shoot(page, 'help-light');
      await page.evaluate(() => window.__tc_emit?.('contact-support', ''));
      let screen = await settingsReady(page);
      await screen.getByText('No libraries yet').waitFor();

      // New library: the name and folder are asked for, the folder suggested under Pictures.
      await screen.getByRole('button', { name: 'New library…' }).first().click();
      const suggested = join(homedir(), 'Pictures', 'Trezzolane Collection', 'My collection');
      const newDialog = page.getByRole('dialog', { name: 'New library' });
      await newDialog.getByLabel('Name').waitFor();
      expect(await newDialog.getByLabel('Name').inputValue()).toBe('My collection');
      await expect.poll(() => newDialog.getByLabel('Folder').inputValue()).toBe(suggested);
      await actionDialog(page, 'New library', { Name: '  ' });
      await newDialog.getByRole('alert').getByText('Give the library a name.').waitFor();
      await actionDialog(page, 'New library', { Name: 'Settings Sample', Folder: ' ' });
      await newDialog.getByRole('alert').getByText('Choose the folder on this computer where the library lives.').waitFor();
      await actionDialog(page, 'New library', { Folder: join(base, 'libraries', 'a') });
      await newDialog.waitFor({ state: 'detached' });
      screen = await settingsReady(page);
      const sample = row(screen, 'Settings Sample');
      await sample.locator('.badge.outlined', { hasText: 'sample' }).waitFor();
      await sample.getByText('0 works · open').waitFor();

      // A name without "sample" gets the program's own label; the new library is the open one.
      await screen.getByRole('button', { name: 'New library…' }).click();
      await actionDialog(page, 'New library', { Name: 'Second', Folder: join(base, 'libraries', 'b') });
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      screen = await settingsReady(page);
      await row(screen, 'Second').locator('.badge.filled-authority', { hasText: 'test' }).waitFor();
      await row(screen, 'Second').getByRole('button', { name: 'Move…' }).waitFor();
      await row(screen, 'Settings Sample').getByRole('button', { name: 'Open' }).click();
      screen = await settingsReady(page);
      await row(screen, 'Settings Sample').getByText('0 works · open').waitFor();
      const list = await invoke<{ current: string; libraries: { id: string; name: string }[] }>(page, 'library_list');
      const sampleId = list.libraries.find((library) => library.name === 'Settings Sample')!.id;
      const secondId = list.libraries.find((library) => library.name === 'Second')!.id;
      expect(list.current).toBe(sampleId);

      // Reading the rows opens every library; a failure part-way still leaves the open one open.
      await row(screen, 'Second').getByRole('button', { name: 'Open' }).click();
      screen = await settingsReady(page);
      await row(screen, 'Second').getByText('0 works · open').waitFor();
      // Opening a library from Settings makes the frame read the libraries and draw the screen afresh;
      // the open library's status is read after each load, and the failure is for the next load.
      await quiet(page);
      await testRequest(host, '/test/fail', { command: 'library_status', message: 'status unreadable' });
      await page.getByRole('button', { name: 'Help', exact: true }).click();
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      await page.getByText('Settings could not be loaded').waitFor();
      expect((await invoke<{ current: string }>(page, 'library_list')).current).toBe(secondId);
      await page.getByRole('button', { name: 'Try again' }).click();
      screen = await settingsReady(page);
      expect((await invoke<{ current: string }>(page, 'library_list')).current).toBe(secondId);
      // The failure is in the problems log, told by where it happened.
      await screen.locator('.problem-list').getByText('while reading the open library').first().waitFor();

      // A restore asks for the backup, then a name, before it calls the program.
      await screen.getByRole('button', { name: 'Restore from a backup…' }).click();
      await screen.getByRole('button', { name: 'Restore', exact: true }).click();
      const asking = screen.getByText('Choose the backup to restore with the Choose the backup… button.');
      await asking.waitFor();
      await testRequest(host, '/test/pick', { path: join(base, 'old.dump') });
      await screen.getByRole('button', { name: 'Choose the backup…' }).click();
      await screen.getByText('old.dump', { exact: true }).waitFor();
      // Once the backup is chosen, the sentence asking for it goes.
      await asking.waitFor({ state: 'detached' });
      await screen.getByLabel('Name of the restored library').fill('   ');
      await screen.getByRole('button', { name: 'Restore', exact: true }).click();
      await screen.getByText('Give the restored library a name.').waitFor();
      await screen.getByRole('button', { name: 'Cancel' }).click();

      await row(screen, 'Settings Sample').getByRole('button', { name: 'Open' }).click();
      screen = await settingsReady(page);

      // Move the open library to a typed folder, then add its folder back.
      await row(screen, 'Settings Sample').getByRole('button', { name: 'Move…' }).click();
      const moveDialog = page.getByRole('dialog', { name: 'Move library' });
      expect(await moveDialog.getByLabel('Folder').inputValue()).toBe(join(base, 'libraries', 'a'));
      await actionDialog(page, 'Move library', { Folder: moved });
      await moveDialog.waitFor({ state: 'detached' });
      screen = await settingsReady(page);
      await row(screen, 'Settings Sample').getByText(moved).waitFor();
      expect(existsSync(join(moved, 'library.json'))).toBe(true);
      expect(existsSync(join(base, 'libraries', 'a'))).toBe(false);

      await screen.getByRole('button', { name: 'Add an existing folder…' }).click();
      const addDialog = page.getByRole('dialog', { name: 'Add an existing folder' });
      await actionDialog(page, 'Add an existing folder', { Folder: join(base, 'empty') });
      await addDialog.getByRole('alert').waitFor();
      await actionDialog(page, 'Add an existing folder', { Folder: moved });
      await addDialog.waitFor({ state: 'detached' });
      screen = await settingsReady(page);
      expect(await screen.locator('.settings-row', { hasText: 'Settings Sample' }).count()).toBe(1);
      await row(screen, 'Settings Sample').getByText('· open').waitFor();
      expect((await invoke<{ current: string }>(page, 'library_list')).current).toBe(sampleId);

      // Picture folders: two chosen, one removed, one chosen again without a change.
      const choosePictures = async (path: string) => {
        await testRequest(host, '/test/pick', { path });
        await row(screen, /No picture folder chosen|Another picture folder/).getByRole('button', { name: 'Choose…' }).click();
      };
      await screen.getByText('No picture folder chosen').waitFor();
      await choosePictures(pictures);
      await screen.getByRole('button', { name: 'Remove ' + pictures }).waitFor();
      await choosePictures(otherPictures);
      await screen.getByRole('button', { name: 'Remove ' + pictures }).click();
      await screen.getByRole('button', { name: 'Remove ' + pictures }).waitFor({ state: 'detached' });
      await choosePictures(otherPictures);
      await expect.poll(async () => (await invoke<{ pictures: { roots: string[] } }>(page, 'settings_get')).pictures.roots)
        .toEqual([otherPictures]);

      // The small pictures folder: chosen in the dialog, and cleared by Change… without one.
      await row(screen, 'Small pictures').getByRole('button', { name: 'Change…' }).click();
      const thumbsDialog = await actionDialog(page, 'Small pictures folder', {});
      await thumbsDialog.getByText('Choose a folder for small pictures with the Choose… button.').waitFor();
      await testRequest(host, '/test/pick', { path: thumbs });
      await thumbsDialog.getByRole('button', { name: 'Choose…' }).click();
      await expect.poll(() => thumbsDialog.getByPlaceholder('No folder chosen yet').inputValue()).toBe(thumbs);
      await thumbsDialog.getByRole('button', { name: 'Continue' }).click();
      await screen.getByText(thumbs + ' — can live on another disk').waitFor();
      await row(screen, 'Small pictures').getByRole('button', { name: 'Change…' }).click();
      await screen.getByText('in the library folder — can live on another disk').waitFor();
      expect(await page.getByRole('dialog').count()).toBe(0);
      await testRequest(host, '/test/pick', { path: thumbs });
      await row(screen, 'Small pictures').getByRole('button', { name: 'Change…' }).click();
      await page.getByRole('dialog', { name: 'Small pictures folder' }).getByRole('button', { name: 'Choose…' }).click();
      await expect.poll(() => page.getByPlaceholder('No folder chosen yet').inputValue()).toBe(thumbs);
      await page.getByRole('dialog').getByRole('button', { name: 'Continue' }).click();
      await screen.getByText(thumbs + ' — can live on another disk').waitFor();

      // The page has no control for the curator's name or the rights rule: they come from the
      // settings file, written here through the program.
      await invoke(page, 'settings_set', { patch: { curator: { name: 'Ada Example' }, rights: { rule: 'wider' } } });
      screen = await reopenSettings(page);
      expect(await screen.getByLabel('Curator name').inputValue()).toBe('Ada Example');
      await screen.getByText('stamped on every change as Ada Example — the field cannot be left empty').waitFor();
      expect(await screen.getByRole('radio', { name: /Shared — with the other libraries/ }).isChecked()).toBe(true);
      // Privacy: the account of what is held, and the daily check turned off, which the program keeps.
      const privacy = screen.locator('section', { has: page.getByRole('heading', { name: 'Privacy' }) });
      await privacy.getByText('Why: To find out what went wrong.').waitFor();
      await privacy.getByText('If data is exposed').waitFor();
      const daily = privacy.getByRole('checkbox', { name: 'Check once a day for a different version' });
      expect(await daily.isChecked()).toBe(true);
      await daily.uncheck();
      await expect.poll(async () => (await invoke<{ on: boolean }>(page, 'update_check')).on).toBe(false);
      await shoot(page, 'settings-light');
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }

    // The program again, on the same support folder.
    await host.stop();
    again = await startHost({ again: host.folder });
    const dark = await openBrowser('dark');
    try {
      const page = await dark.context.newPage();
      const refusals = watchRefusals(page, expectedFailures);
      await page.goto(again.url + '/?token=' + again.token);
      await page.getByRole('button', { name: 'Settings', exact: true }).click();
      const screen = await settingsReady(page);
      expect(await screen.getByLabel('Curator name').inputValue()).toBe('Ada Example');
      await screen.getByRole('button', { name: 'Remove ' + otherPictures }).waitFor();
      expect(await screen.getByRole('button', { name: /^Remove / }).count()).toBe(1);
      await screen.getByText(thumbs + ' — can live on another disk').waitFor();
      await row(screen, 'Settings Sample').getByText(moved).waitFor();
      await row(screen, 'Settings Sample').getByText('· open').waitFor();
      await row(screen, 'Second').getByRole('button', { name: 'Open' }).waitFor();
      await screen.getByText('Public domain only').waitFor();
      await screen.locator('.badge', { hasText: 'in force' }).waitFor();
      const kept = await invoke<{ curator: { name: string }; rights: { rule: string; wider_locked: boolean } }>(
        page,
        'settings_get',
      );
      expect(kept.rights).toEqual({ rule: 'wider', wider_locked: true });
      await screen.getByRole('checkbox', { name: 'Check once a day for a different version' }).waitFor();
      expect(await screen.getByRole('checkbox', { name: 'Check once a day for a different version' }).isChecked()).toBe(false);
      await shoot(page, 'settings-dark');
      await page.getByRole('button', { name: 'Help', exact: true }).click();
      await page.getByText('Five things people do first.').waitFor();
      await shoot(page, 'help-dark');
      await page.evaluate(() => window.__tc_emit?.('contact-support', ''));
      await settingsReady(page);
      expect(refusals).toEqual([]);
    } finally {
      await dark.close();
    }
  });
});
