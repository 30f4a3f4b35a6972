import { request as httpRequest } from 'node:http';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { artifactPath, errorLog, openBrowser, startHost, testRequest, watchRefusals, type Host } from './host';

let host: Host;

beforeAll(async () => {
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

// A test that stopped half-way must not leave the next one behind the gate.
beforeEach(async () => {
  await testRequest(host, '/test/opening', { opening: false });
});

function pageAddress(): string {
  return host.url + '/?token=' + host.token;
}

async function until(check: () => boolean, what: string, ms = 10_000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe('start-up gate', () => {
  it('holds the page while the library is opening and releases it after', async () => {
    await testRequest(host, '/test/opening', { opening: true });
    const browser = await openBrowser('dark');
    try {
      const page = await browser.context.newPage();
      const asked: number[] = [];
      page.on('request', (request) => {
        if (request.url().endsWith('/ipc/library_opening')) asked.push(Date.now());
      });
      await page.goto(pageAddress());
      await page.getByRole('status').getByText('Opening your library…').waitFor();
      asked.length = 0;
      await page.waitForTimeout(1500);
      expect(await page.getByText('Opening your library…').isVisible()).toBe(true);
      expect(await page.locator('.nav-bar').count()).toBe(0);
      // One question 250 ms after each answer: at most seven in a second and a half, fewer when
      // the answers are slow.
      expect(asked.length).toBeGreaterThanOrEqual(2);
      expect(asked.length).toBeLessThanOrEqual(7);
      // Each question waits 250 ms after the last answer; events reach this process with some jitter,
      // so the spacing is judged on average.
      expect((asked.at(-1)! - asked[0]!) / (asked.length - 1)).toBeGreaterThanOrEqual(240);

      await testRequest(host, '/test/opening', { opening: false });
      await page.locator('.nav-bar').waitFor();
      expect(await page.getByText('Opening your library…').count()).toBe(0);
      const settled = asked.length;
      await page.waitForTimeout(600);
      expect(asked.length).toBe(settled);

      // The View menu's zoom reaches the page through the same event entry as in the window.
      await page.evaluate(() => window.__tc_emit?.('view-zoom', 'in'));
      expect(await page.evaluate(() => localStorage.getItem('trezzolane.zoom'))).toBe('1.1');
    } finally {
      await browser.close();
    }
  });
});

describe('error reporting', () => {
  it('reports a failed command to the error log, but never the walk-through question', async () => {
    await testRequest(host, '/test/fail', { command: 'app_config', message: 'database error: the server went away' });
    const browser = await openBrowser('dark');
    try {
      const page = await browser.context.newPage();
      const walk: number[] = [];
      page.on('response', (response) => {
        if (response.url().endsWith('/ipc/walk_script')) walk.push(response.status());
      });
      await page.goto(pageAddress());
      await page.locator('.nav-bar').waitFor();
      await until(() => errorLog(host).some((entry) => entry.place === 'app_config'), 'the report of app_config');
      const reports = errorLog(host).filter((entry) => entry.place === 'app_config');
      expect(reports.map((entry) => entry.message)).toEqual(['database error: the server went away']);
      expect(walk).toEqual([422]);
      expect(errorLog(host).some((entry) => entry.place.startsWith('walk'))).toBe(false);
    } finally {
      await browser.close();
    }
  });
});

describe('look', () => {
  for (const scheme of ['dark', 'light'] as const) {
    it('draws the frame in the ' + scheme + ' appearance with its own fonts', async () => {
      const browser = await openBrowser(scheme);
      try {
        const page = await browser.context.newPage();
        // The commands that answer a failure here: the walk-through question always, and the
        // update check and other copies until the program answers them.
        const refusals = watchRefusals(page, ['walk_script', 'update_check', 'other_copies', 'mapping_list']);
        await page.goto(pageAddress());
        await page.locator('.nav-bar').waitFor();
        await page.evaluate(() => document.fonts.ready);
        const look = await page.evaluate(() => ({
          light: document.body.classList.contains('light'),
          ground: getComputedStyle(document.body).backgroundColor,
          title: getComputedStyle(document.querySelector('.nav-bar h1')!).fontFamily,
          loaded: [...document.fonts].filter((face) => face.status === 'loaded').map((face) => face.family + ' ' + face.weight),
        }));
        expect(look.light).toBe(scheme === 'light');
        expect(look.ground).toBe(scheme === 'light' ? 'rgb(242, 242, 245)' : 'rgb(10, 9, 8)');
        expect(look.title).toContain('Inter');
        expect(look.loaded).toContain('Inter 600');
        expect(refusals).toEqual([]);
        await page.screenshot({ path: artifactPath('frame-' + scheme + '.png') });

        // The start-up gate in the same appearance.
        await testRequest(host, '/test/opening', { opening: true });
        const gate = await browser.context.newPage();
        await gate.goto(pageAddress());
        await gate.getByText('Opening your library…').waitFor();
        await gate.evaluate(() => document.fonts.ready);
        expect(await gate.evaluate(() => document.body.classList.contains('light'))).toBe(scheme === 'light');
        await gate.screenshot({ path: artifactPath('gate-' + scheme + '.png') });
        await testRequest(host, '/test/opening', { opening: false });
      } finally {
        await browser.close();
      }
    });
  }
});

describe('test host', () => {
  function raw(
    method: string,
    path: string,
    headers: Record<string, string>,
    body = '',
  ): Promise<{ status: number; body: string }> {
    return new Promise((resolve, reject) => {
      const request = httpRequest(
        { host: '127.0.0.1', port: host.port, method, path, headers: { Host: '127.0.0.1:' + host.port, ...headers } },
        (response) => {
          let text = '';
          response.setEncoding('utf8');
          response.on('data', (chunk: string) => (text += chunk));
          response.on('end', () => resolve({ status: response.statusCode ?? 0, body: text }));
        },
      );
      request.on('error', reject);
      request.end(body);
    });
  }

  it('refuses requests without the token, from another host or origin', async () => {
    const good = { 'X-Token': host.token };
    const cases: [string, string, Record<string, string>, number][] = [
      ['POST', '/ipc/library_opening', {}, 403],
      ['POST', '/ipc/library_opening', { 'X-Token': 'f'.repeat(64) }, 403],
      ['POST', '/ipc/library_opening', { ...good, Host: 'localhost:' + host.port }, 403],
      ['POST', '/ipc/library_opening', { ...good, Host: 'attacker.example' }, 403],
      ['POST', '/ipc/library_opening', { ...good, Origin: 'http://attacker.example' }, 403],
      ['POST', '/ipc/library_opening', { Cookie: 'tc-token=' + host.token }, 403],
      ['POST', '/test/opening', {}, 403],
      ['GET', '/', {}, 403],
      ['GET', '/?token=' + 'a'.repeat(64), {}, 403],
      ['POST', '/ipc/library_opening', good, 200],
      ['POST', '/ipc/library_opening', { ...good, Origin: host.url }, 200],
      ['GET', '/', { Cookie: 'tc-token=' + host.token }, 200],
      ['GET', '/assets/missing.js', good, 404],
      ['POST', '/ipc/no_such_command', good, 404],
    ];
    for (const [method, path, headers, status] of cases) {
      const answer = await raw(method, path, headers, method === 'POST' ? '{}' : '');
      expect({ method, path, headers, status: answer.status }).toEqual({ method, path, headers, status });
      if (status === 403) expect(JSON.parse(answer.body)).toHaveProperty('error');
    }
    const unknown = await raw('POST', '/ipc/no_such_command', good, '{}');
    expect(JSON.parse(unknown.body)).toEqual({ error: 'Command no_such_command not found' });
  });

  it('queues chooser answers only for absolute paths', async () => {
    const good = { 'X-Token': host.token, 'Content-Type': 'application/json' };
    expect((await raw('POST', '/test/pick', good, JSON.stringify({ path: '/tmp/pictures' }))).status).toBe(200);
    const relative = await raw('POST', '/test/pick', good, JSON.stringify({ path: 'pictures' }));
    expect(relative.status).toBe(400);
    expect(JSON.parse(relative.body)).toEqual({ error: 'The picked path must be absolute.' });
  });
});
