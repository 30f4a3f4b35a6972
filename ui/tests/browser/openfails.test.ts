// A library pressed in the switcher that does not open (its database went away): the page says that
// it did not open and that the library open before is still open, and that library stays open, on
// the page and in the program.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { invoke, needBesideServer, openBrowser, openFrame, psql, startHost, type Host } from './host';

// Failed answers of this build that have nothing to do with the switch, and the opening that fails.
const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'mapping_list', 'work_hidden', 'picture_folders', 'library_open'];

let host: Host | undefined;

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

interface Made {
  id: string;
  database: string;
}

describe('a library that does not open', () => {
  it('is said on the page, and the library open before stays open', async () => {
    const browser = await openBrowser('light');
    try {
      const { page, refusals } = await openFrame(browser.context, host!, expectedFailures);
      const gone = await invoke<Made>(page, 'library_create', { name: 'Gone away', folder: host!.folder + '/libraries/gone' });
      const kept = await invoke<Made>(page, 'library_create', { name: 'Kept open', folder: host!.folder + '/libraries/kept' });
      await page.reload();
      await page.locator('.nav-bar').waitFor();
      psql('postgres', 'DROP DATABASE ' + gone.database + ' WITH (FORCE)');

      await page.getByRole('button', { name: 'Libraries', exact: true }).click();
      const panel = page.locator('nav.sidebar').getByRole('region', { name: 'Libraries' });
      await panel.locator('.switcher-row', { hasText: 'Kept open' }).getByText('open now').waitFor();
      await panel.locator('.switcher-row', { hasText: 'Gone away' }).click();

      const said = page.getByRole('alert').filter({ hasText: 'did not open' });
      await said.waitFor();
      expect(await said.textContent()).toContain('“Gone away” did not open, so “Kept open” is still open. Try again.');
      await panel.locator('.switcher-row', { hasText: 'Kept open' }).getByText('open now').waitFor();
      const status = await invoke<{ info: { id: string } }>(page, 'library_status');
      expect(status.info.id).toBe(kept.id);
      const listed = await invoke<{ current: string }>(page, 'library_list');
      expect(listed.current).toBe(kept.id);

      await said.getByRole('button', { name: 'OK' }).click();
      expect(await page.getByRole('alert').filter({ hasText: 'did not open' }).count()).toBe(0);
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }
  });
});
