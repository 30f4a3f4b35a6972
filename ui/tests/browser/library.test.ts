// The page against the real program and a real PostgreSQL: the test host opens libraries on the beside
// server (TC_TEST_PG_*), and answers the choosers from the queue of /test/pick.
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openBrowser, needBesideServer, startHost, testRequest, type Host } from './host';

let host: Host;

beforeAll(async () => {
  needBesideServer();
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

interface Answer {
  status: number;
  body: unknown;
}

// A command sent by the page itself, over its own origin and with the token it was opened with.
async function invoke(page: Page, name: string, args: Record<string, unknown> = {}): Promise<Answer> {
  return page.evaluate(
    async ([command, body]) => {
      const response = await fetch('/ipc/' + command, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Token': sessionStorage.getItem('trezzolane.test-host-token') ?? '' },
        body: JSON.stringify(body),
      });
      return { status: response.status, body: (await response.json()) as unknown };
    },
    [name, args] as const,
  );
}

async function openPage(): Promise<{ page: Page; close: () => Promise<void> }> {
  const browser = await openBrowser('dark');
  const page = await browser.context.newPage();
  await page.goto(host.url + '/?token=' + host.token);
  await page.locator('.nav-bar').waitFor();
  return { page, close: browser.close };
}

describe('a library on the beside server', () => {
  it('is created, listed and shown with what its database holds', async () => {
    const { page, close } = await openPage();
    try {
      expect(await page.locator('.nav-bar h1').textContent()).toBe('Library');
      expect(await invoke(page, 'app_config')).toMatchObject({
        status: 200,
        body: { connected: false, connectError: 'No library is open. Open or create one first.' },
      });

      const folder = join(host.folder, 'libraries', 'first');
      const created = await invoke(page, 'library_create', { name: 'Browser Test', folder });
      expect(created.status).toBe(200);
      const info = created.body as { id: string; name: string; database: string; folder: string };
      expect(info.name).toBe('Browser Test');
      expect(info.folder).toBe(folder);
      expect(info.database).toMatch(/^trezzolane_browser_test_[0-9a-f]{8}$/);

      expect(await invoke(page, 'library_list')).toMatchObject({
        status: 200,
        body: { current: info.id, libraries: [{ id: info.id, name: 'Browser Test', database: info.database }] },
      });
      expect((await invoke(page, 'app_config')).body).toMatchObject({ connected: true, connectError: null });
      // The adoption opened the workspace "default" and its history checks let changes through.
      expect(await invoke(page, 'workspace_status')).toMatchObject({ status: 200, body: { id: 'default', pending: 0 } });
      expect(await invoke(page, 'discard_all_staged')).toEqual({ status: 200, body: null });

      // The frame reads the library's status from its database when the page opens again.
      await page.reload();
      await page.locator('.nav-bar h1', { hasText: 'Browser Test test / Library' }).waitFor();
      expect(await page.locator('.nav-bar').textContent()).toContain('Browser Test test library · 0 works');

      // A second library with the same name gets a database of its own.
      const second = await invoke(page, 'library_create', { name: 'Browser Test', folder: join(host.folder, 'libraries', 'second') });
      expect(second.status).toBe(200);
      expect((second.body as { database: string }).database).not.toBe(info.database);
      const listed = (await invoke(page, 'library_list')).body as { libraries: unknown[] };
      expect(listed.libraries).toHaveLength(2);
    } finally {
      await close();
    }
  });
});

describe('the choosers', () => {
  it('answer from the queue of /test/pick, and only picked folders are taken as picture folders', async () => {
    const { page, close } = await openPage();
    try {
      const pictures = join(host.folder, 'pictures');
      const elsewhere = join(host.folder, 'elsewhere');
      mkdirSync(pictures, { recursive: true });
      mkdirSync(elsewhere, { recursive: true });
      const source = join(host.folder, 'works.csv');
      writeFileSync(source, 'title\nA\n');

      // Nothing queued: the chooser was cancelled.
      expect(await invoke(page, 'folder_pick')).toEqual({ status: 200, body: null });

      await testRequest(host, '/test/pick', { path: pictures });
      expect(await invoke(page, 'folder_pick', { prompt: 'Choose the pictures folder' })).toEqual({
        status: 200,
        body: realpathSync(pictures),
      });
      await testRequest(host, '/test/pick', { path: source });
      expect(await invoke(page, 'file_pick')).toEqual({ status: 200, body: realpathSync(source) });

      // The picked folder is taken as a picture folder; one never chosen is refused.
      const taken = await invoke(page, 'settings_set', { patch: { pictures: { roots: [pictures] } } });
      expect(taken.status).toBe(200);
      expect(((await invoke(page, 'settings_get')).body as { pictures: { roots: string[] } }).pictures.roots).toEqual([
        pictures,
      ]);
      const refused = await invoke(page, 'settings_set', { patch: { pictures: { roots: [pictures, elsewhere] } } });
      expect(refused.status).toBe(422);
      expect((refused.body as { error: string }).error).toContain('was not chosen in the folder picker; choose it there');

      // A queued path that is not a folder is refused with the picker's sentence.
      await testRequest(host, '/test/pick', { path: source });
      const notFolder = await invoke(page, 'folder_pick');
      expect(notFolder.status).toBe(422);
      expect((notFolder.body as { error: string }).error).toContain('is not a folder');
    } finally {
      await close();
    }
  });
});
