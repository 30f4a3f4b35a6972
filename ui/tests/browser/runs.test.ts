// A runner's run seen from the page: the test host streams the program's events, so the page's
// event entry receives "runner-progress" while the run works, as in the window.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { invoke, needBesideServer, openBrowser, runAsWriter, startHost, until, type Host } from './host';

let host: Host;

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

// A runner in the support folder's Runners folder that answers every work with one fact.
function addRunner(): void {
  const folder = join(host.folder, 'support', 'Runners', 'echo');
  mkdirSync(folder, { recursive: true });
  writeFileSync(
    join(folder, 'runner.json'),
    JSON.stringify({
      format: 'trezzolane.runner/1',
      name: 'echo',
      version: '1.0',
      title: 'Echo',
      origin: 'measured',
      reads: ['title'],
      adds: ['subject'],
      program: ['python3', 'main.py'],
    }),
  );
  writeFileSync(
    join(folder, 'main.py'),
    [
      'import json, sys',
      'for text in sys.stdin:',
      '    message = json.loads(text)',
      '    if message["type"] == "end":',
      '        break',
      '    if message["type"] != "work":',
      '        continue',
      '    work = message["work"]',
      '    fact = {"type": "fact", "work_id": work["id"], "field": "subject",',
      '            "value": work["fields"].get("title"), "reference": "card " + work["source_id"]}',
      '    print(json.dumps(fact), flush=True)',
      '    print(json.dumps({"type": "done"}), flush=True)',
      '',
    ].join('\n'),
  );
}

describe('a run', () => {
  it('pushes its progress to the page until every work is answered', async () => {
    const browser = await openBrowser('light');
    try {
      const page = await browser.context.newPage();
      await page.goto(host.url + '/?token=' + host.token);
      await page.locator('.nav-bar').waitFor();
      const library = await invoke<{ database: string }>(page, 'library_create', {
        name: 'Runs',
        folder: join(host.folder, 'libraries', 'runs'),
      });
      runAsWriter(
        library.database,
        "INSERT INTO art_works (id, source, source_id, title) SELECT md5('w' || i)::uuid, 'museum', 'w' || i, " +
          "'Title ' || i FROM generate_series(1, 3) i",
      );
      addRunner();

      // What reaches the page's one event entry, recorded beside the page's own listeners.
      await page.evaluate(() => {
        const seen: [string, unknown][] = [];
        (window as unknown as { __seen: typeof seen }).__seen = seen;
        const entry = window.__tc_emit;
        window.__tc_emit = (name, payload) => {
          seen.push([name, payload]);
          entry?.(name, payload);
        };
      });
      const started = await invoke<{ run_id: string }>(page, 'runner_start', {
        runner: 'echo',
        scope: { whole_library: true },
      });
      const progress = async () =>
        page.evaluate(() =>
          (window as unknown as { __seen: [string, unknown][] }).__seen
            .filter(([name]) => name === 'runner-progress')
            .map(([, payload]) => payload),
        );
      await until(async () => (await progress()).length === 3, 'three progress events', 60_000);
      expect(await progress()).toEqual([
        { run_id: started.run_id, done: 1, failed: 0, total: 3 },
        { run_id: started.run_id, done: 2, failed: 0, total: 3 },
        { run_id: started.run_id, done: 3, failed: 0, total: 3 },
      ]);
    } finally {
      await browser.close();
    }
  });
});
