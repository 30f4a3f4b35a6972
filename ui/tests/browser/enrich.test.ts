// The Enrich screen in Chromium against the test host and the beside server: a curator saves the
// starter kit, allows a program's sites, tries it on five works, counts a selection made in the
// Library, runs the program on it, pauses and carries on, applies what it found after the review
// and undoes the whole run.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  command,
  invoke,
  needBesideServer,
  openBrowser,
  openFrame,
  runAsWriter,
  shoot,
  startHost,
  testRequest,
  type Host,
} from './host';

let host: Host | undefined;

const expectedFailures = ['walk_script', 'update_check', 'other_copies', 'picture_folders'];

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

// A program that declares one site (and contacts none) and answers each work with its title as
// the work's subject. A run that may use the internet runs a copy of the folder, so nothing put
// into the folder later reaches it: the program takes a few seconds over the first work each time
// it starts, which is when a test pauses the run.
function dropRunner(folder: string): void {
  const dir = join(folder, 'wikidata');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'runner.json'),
    JSON.stringify({
      format: 'trezzolane.runner/1',
      name: 'wikidata',
      version: '1.0',
      title: 'Wikidata subjects',
      description: 'Finds what each work shows.',
      origin: 'internet',
      hosts: ['www.wikidata.org'],
      reads: ['title'],
      adds: ['subject'],
      program: ['python3', 'main.py'],
    }),
  );
  writeFileSync(
    join(dir, 'main.py'),
    [
      'import json, sys, time',
      'first = True',
      'for text in sys.stdin:',
      '    message = json.loads(text)',
      '    if message["type"] == "end":',
      '        break',
      '    if message["type"] != "work":',
      '        continue',
      '    if first:',
      '        time.sleep(4)',
      '        first = False',
      '    work = message["work"]',
      '    fact = {"type": "fact", "work_id": work["id"], "field": "subject",',
      '            "value": "About " + work["fields"].get("title"), "reference": "card " + work["source_id"]}',
      '    print(json.dumps(fact), flush=True)',
      '    print(json.dumps({"type": "done"}), flush=True)',
      '',
    ].join('\n'),
  );
}

// Whether the first work's record holds the subject the program found for it.
async function subjectShown(page: Page): Promise<boolean> {
  const hex = createHash('md5').update('w1').digest('hex');
  const id = [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join('-');
  return JSON.stringify(await invoke(page, 'work_record', { id })).includes('About Work 1');
}

async function openEnrich(page: Page) {
  await page.getByRole('button', { name: 'Enrich', exact: true }).click();
  return page.getByRole('region', { name: 'Programs' });
}

describe('the Enrich screen', () => {
  it('takes a program from the starter kit to an applied run and its undo', async () => {
    const base = realpathSync(host!.folder);
    const kitFolder = join(base, 'kit here');
    mkdirSync(kitFolder);
    const browser = await openBrowser('light');
    try {
      // The library is made and filled before the page is open, so no read of the starting page
      // straddles its making.
      const library = await command<{ database: string }>(host!, 'library_create', {
        name: 'Enrich Test',
        folder: join(base, 'libraries', 'enrich'),
      });
      runAsWriter(
        library.database,
        "INSERT INTO art_works (id, source, source_id, title) SELECT md5('w' || i)::uuid, 'museum', 'w' || i, " +
          "'Work ' || i FROM generate_series(1, 12) i",
      );
      const { page, refusals } = await openFrame(browser.context, host!, expectedFailures);
      let programs = await openEnrich(page);

      // No program yet. The starter kit: a cancelled choice changes nothing, a chosen folder gets it.
      await programs.getByText('No programs yet').waitFor();
      // It says where a program's folder goes.
      const runners = join(host!.folder, 'support', 'Runners');
      await programs.getByText('Drop a program’s folder into the Runners folder (', { exact: false }).waitFor();
      expect(await programs.getByText(runners + ') and it will appear here.', { exact: false }).count()).toBe(1);
      await page.getByText('No run is in progress. Choose a program and start a run on the whole library or a collection.').waitFor();
      const kit = programs.getByRole('button', { name: 'Save starter kit…' });
      await kit.click();
      await expect.poll(() => kit.isEnabled()).toBe(true);
      await testRequest(host!, '/test/pick', { path: kitFolder });
      await kit.click();
      const saved = programs.getByText(/^Saved in .*\. Start with the guide in that folder\.$/);
      await saved.waitFor();
      const kitPath = /^Saved in (.*)\. Start with the guide in that folder\.$/.exec((await saved.textContent()) ?? '')![1]!;
      expect(kitPath.startsWith(kitFolder + '/')).toBe(true);
      expect(existsSync(join(kitPath, 'README.md'))).toBe(true);

      // A program dropped in appears by itself; nothing counted, nothing can run.
      dropRunner(join(base, 'support', 'Runners'));
      const row = programs.getByRole('row', { name: /^wikidata / });
      await row.getByText('the open internet').waitFor();
      await row.getByText('www.wikidata.org').waitFor();
      expect(await row.getByRole('cell').nth(4).textContent()).toBe('—');
      expect(await row.getByRole('button', { name: 'Run…' }).isDisabled()).toBe(true);

      // The permission: "Not now" runs nothing; "Allow" records the sites and the trial goes on.
      await row.getByRole('button', { name: 'Try first…' }).click();
      const permission = page.getByRole('dialog', { name: 'Let Wikidata subjects use the internet?' });
      await permission
        .getByText(
          'For each work it is given: title; where the work came from and its number there; the reference this ' +
            "library uses for it. It can send any of these to the sites above. The sites also see this computer's internet " +
            '(IP) address.',
        )
        .waitFor();
      await permission.getByRole('button', { name: 'Not now' }).click();
      await permission.waitFor({ state: 'detached' });
      expect(await invoke<unknown[]>(page, 'runner_runs')).toEqual([]);
      await row.getByRole('button', { name: 'Try first…' }).click();
      await permission.getByRole('button', { name: 'Allow' }).click();
      await row.getByText('Allowed to use the internet').waitFor();

      // The trial: five works, their cards, the time measured, then stopped.
      const brief = page.getByRole('region', { name: 'Trial' });
      await brief.getByText('Try it first · 5 works, nothing saved').waitFor({ timeout: 60_000 });
      await expect.poll(() => brief.locator('.trial-card').count()).toBe(5);
      await brief.getByText('works this program can fill in, counted in your library').waitFor();
      await brief.getByText(/^measured: 5 works took \d+ (sec|min)$/).waitFor();
      await brief.getByText('no paid calls: it may reach only these sites: www.wikidata.org').waitFor();
      await brief.getByRole('button', { name: 'Run on 12 →' }).waitFor();
      const runs = await invoke<{ state: string }[]>(page, 'runner_runs');
      expect(runs.map((run) => run.state)).toEqual(['stopped']);

      // A selection of three works made in the Library: no brief and no counts for it until counted.
      await page.getByRole('button', { name: 'Library', exact: true }).click();
      for (const title of ['Work 1', 'Work 2', 'Work 3']) {
        await page.getByRole('button', { name: 'Select ' + title, exact: true }).click();
      }
      const bar = page.getByRole('region', { name: 'Selection actions' });
      await bar.getByText('3 selected').waitFor();
      await bar.getByRole('button', { name: 'Run enrich ▾' }).click();
      const choose = bar.getByRole('menuitem', { name: 'Choose a program for these 3…' });
      await expect.poll(() => choose.isEnabled()).toBe(true);
      await choose.click();
      await page.getByText('selected in the Library. Counts and runs below are on these only.').waitFor();
      programs = page.getByRole('region', { name: 'Programs' });
      await expect.poll(() => page.getByRole('region', { name: 'Trial' }).count()).toBe(0);
      await row.getByRole('button', { name: 'Count…' }).click();
      await expect.poll(async () => (await row.getByRole('cell').nth(4).textContent())?.startsWith('3')).toBe(true);

      // The run, paused while at its first work, held after it, and carried on to the end.
      await row.getByRole('button', { name: 'Run…' }).click();
      const card = page.getByRole('region', { name: 'Run in progress' });
      await card.getByText('running', { exact: true }).waitFor();
      await card.getByRole('heading', { name: 'wikidata', exact: true }).waitFor();
      await card.getByRole('button', { name: 'Pause' }).click();
      await card.getByText(/^paused at \d+% \(\d of 3\)$/).waitFor({ timeout: 30_000 });
      await card.getByRole('button', { name: 'Carry on' }).click();
      await card.getByText('ready — waiting for your review').waitFor({ timeout: 60_000 });
      await card.getByText('done 3 of 3', { exact: false }).waitFor();
      await page.getByText('No failures in this run.').waitFor();
      await page.getByText('No calls were refused in this run.').waitFor();

      // The review: three facts, applied after the library's name is typed.
      const review = page.getByRole('region', { name: 'Review' });
      await review.getByText('3 facts, each with where it came from').waitFor();
      // It leads with the works the run changes.
      await review.getByText('0 new works, 3 works changed and 0 left as they are.').waitFor();
      await review.getByRole('button', { name: 'Review before anything is written…' }).click();
      const apply = review.getByRole('button', { name: 'Apply — all or nothing' });
      expect(await apply.isDisabled()).toBe(true);
      await review.getByLabel('Type Enrich Test to apply').fill('enrich test');
      await apply.click();
      await review.getByRole('status').getByText('Applied. The facts are in the library with their sources kept.').waitFor();
      await card.getByText('applied — one Undo takes it back').waitFor();
      expect(await subjectShown(page)).toBe(true);
      await shoot(page, 'enrich-light');

      // The undo of the whole run.
      const undo = page.getByRole('region', { name: 'Undo a whole run' });
      await undo.getByText(/^A run on \d+ [A-Z][a-z]+ applied 3 facts$/).waitFor();
      // It asks first, naming what goes; "Keep it" changes nothing.
      await undo.getByRole('button', { name: 'Undo this run…' }).click();
      const asking = undo.getByRole('alertdialog', { name: 'Undo this run' });
      await asking
        .getByText(/^Undo this run\? A run on \d+ [A-Z][a-z]+ applied 3 facts; those facts go from the library, and what the works held before comes back\.$/)
        .waitFor();
      await asking.getByRole('button', { name: 'Keep it' }).click();
      await asking.waitFor({ state: 'detached' });
      expect(await subjectShown(page)).toBe(true);
      await undo.getByRole('button', { name: 'Undo this run…' }).click();
      await asking.getByRole('button', { name: 'Undo the run' }).click();
      await review.getByText('Undone. The library is back to what it was before that run.').waitFor();
      await card.getByText('undone — nothing of it is in the library').waitFor();
      await expect.poll(() => undo.getByRole('button', { name: 'Undo this run…' }).isDisabled()).toBe(true);
      expect(await subjectShown(page)).toBe(false);
      expect(refusals).toEqual([]);
    } finally {
      await browser.close();
    }

    const dark = await openBrowser('dark');
    try {
      const { page, refusals } = await openFrame(dark.context, host!, expectedFailures);
      const programs = await openEnrich(page);
      await programs.getByRole('row', { name: /^wikidata / }).getByText('Allowed to use the internet').waitFor();
      await page.getByRole('region', { name: 'Run in progress' }).getByText('undone — nothing of it is in the library').waitFor();
      await shoot(page, 'enrich-dark');
      expect(refusals).toEqual([]);
    } finally {
      await dark.close();
    }
  });
});
