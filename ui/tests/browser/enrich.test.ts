// The Enrich screen in Chromium against the test host and the beside server: the programs of the
// Runners folder listed and kept current, a program that declares no sites tried without the
// permission dialog, and the starter kit saved into a chosen folder.
import { existsSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { invoke, needBesideServer, openBrowser, startHost, testRequest, shoot, watchRefusals, type Host } from './host';

let host: Host | undefined;

// The frame's failures without a picture folder or an update feed, and the runner commands this
// build does not have yet.
const expectedFailures = [
  'walk_script',
  'update_check',
  'other_copies',
  'picture_folders',
  'runner_internet_allowed',
  'runner_runs',
  'runner_trial_start',
];

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

// A program folder as a curator would drop it into the Runners folder.
function dropRunner(folder: string, name: string, manifest: Record<string, unknown>): void {
  const dir = join(folder, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'runner.json'),
    JSON.stringify({
      format: 'trezzolane.runner/1',
      name,
      version: '1.0',
      rate_per_second: 0,
      needs_picture: false,
      cost_per_work_usd: 0,
      max_cost_per_work_usd: 0,
      cost_cap_usd: null,
      program: ['python3', 'main.py'],
      ...manifest,
    }),
  );
  writeFileSync(join(dir, 'main.py'), 'print("{}")\n');
}

describe('the Enrich screen', () => {
  it('lists the programs, tries one and saves the starter kit', async () => {
    const base = realpathSync(host!.folder);
    const runners = join(base, 'support', 'Runners');
    const kitFolder = join(base, 'kit here');
    mkdirSync(kitFolder);
    for (const scheme of ['light', 'dark'] as const) {
      const browser = await openBrowser(scheme);
      try {
        const page = await browser.context.newPage();
        const refusals = watchRefusals(page, expectedFailures);
        await page.goto(host!.url + '/?token=' + host!.token);
        await page.locator('.nav-bar').waitFor();
        if (scheme === 'light') {
          await invoke(page, 'library_create', { name: 'Enrich Test', folder: join(base, 'libraries', 'enrich') });
          await page.reload();
        }
        await page.getByRole('button', { name: 'Enrich', exact: true }).click();
        const programs = page.getByRole('region', { name: 'Programs' });

        if (scheme === 'light') {
          // No program yet; one dropped in appears on "Check again".
          await programs.getByText('No programs yet').waitFor();
          dropRunner(runners, 'years', {
            title: 'Years from the date text',
            description: 'Reads the years out of the date text.',
            reads: ['date_text'],
            adds: ['date_earliest', 'date_latest'],
            origin: 'measured',
            hosts: [],
          });
          await programs.getByRole('button', { name: 'Check again' }).click();
          await programs.getByRole('cell', { name: 'years', exact: true }).waitFor();

          // The list is read again while the screen is open: a second program appears by itself.
          dropRunner(runners, 'wikidata', {
            title: 'Wikidata numbers',
            description: 'Finds the Wikidata numbers of works and artists.',
            reads: ['title', 'artist_display'],
            adds: ['object_wikidata', 'artist_wikidata'],
            origin: 'internet',
            hosts: ['www.wikidata.org'],
          });
          await programs.getByRole('cell', { name: 'wikidata', exact: true }).waitFor();
        }
        const years = programs.getByRole('row', { name: /^years / });
        await years.getByText('measured by the tool').waitFor();
        await years.getByText('date_earliest, date_latest').waitFor();
        const wikidata = programs.getByRole('row', { name: /^wikidata / });
        await wikidata.getByText('the open internet').waitFor();
        await wikidata.getByText('www.wikidata.org').waitFor();
        await wikidata.getByText('object_wikidata, artist_wikidata').waitFor();
        // Nothing counted yet, so nothing can run.
        for (const row of [years, wikidata]) {
          expect(await row.getByRole('cell').nth(4).textContent()).toBe('—');
          expect(await row.getByRole('button', { name: 'Run…' }).isDisabled()).toBe(true);
        }

        if (scheme === 'light') {
          // A program that declares no sites is tried without asking for the permission.
          await years.getByRole('button', { name: 'Try first…' }).click();
          await programs.getByRole('alert').getByText('The trial did not run. Nothing was saved. Try again.').waitFor();
          expect(await page.getByRole('dialog').count()).toBe(0);
          expect(await years.getByRole('button', { name: 'Try first…' }).isEnabled()).toBe(true);

          // The starter kit: a cancelled choice changes nothing, a chosen folder gets the kit.
          await programs.getByRole('button', { name: 'Save starter kit…' }).click();
          await expect.poll(() => programs.getByRole('button', { name: 'Save starter kit…' }).isEnabled()).toBe(true);
          expect(await programs.getByRole('status').count()).toBe(0);
          await testRequest(host!, '/test/pick', { path: kitFolder });
          await programs.getByRole('button', { name: 'Save starter kit…' }).click();
          const saved = programs.getByRole('status');
          await saved.getByText(/^Saved in .*\. Start with the guide in that folder\.$/).waitFor();
          const path = /^Saved in (.*)\. Start with the guide in that folder\.$/.exec((await saved.textContent()) ?? '')![1]!;
          expect(path.startsWith(kitFolder + '/')).toBe(true);
          expect(existsSync(join(path, 'README.md'))).toBe(true);
        }
        await shoot(page, 'enrich-' + scheme);
        expect(refusals).toEqual([]);
      } finally {
        await browser.close();
      }
    }
  });
});
