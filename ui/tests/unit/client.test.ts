import { afterEach, describe, expect, it } from 'vitest';
import { installTransport, type Transport } from '../../src/bridge/transport';
import { call, failureText, onWorkspaceMoved, onWritesUnderWay, writesUnderWay } from '../../src/client/client';
import type { PageCommand } from '../../src/client/commands';

interface Sent {
  name: string;
  args: Record<string, unknown>;
}

// A bridge that fails every command with the given failure and records what was sent.
function failingBridge(failure: unknown, reportFails = false): { sent: Sent[]; transport: Transport } {
  const sent: Sent[] = [];
  return {
    sent,
    transport: {
      invoke: (name, args) => {
        sent.push({ name, args });
        if (name === 'error_report' && !reportFails) return Promise.resolve(null);
        return Promise.reject(failure);
      },
      setZoom: () => Promise.resolve(),
      convertFileSrc: (path) => path,
      picturesFolder: async () => '/pictures',
      joinPaths: async (parts) => parts.join('/'),
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => installTransport(failingBridge('unused').transport));

describe('command client', () => {
  it('takes only a name of the page command list', () => {
    // @ts-expect-error: a name outside the list does not type-check, so it never reaches the program.
    const unknown = () => call('no_such_command');
    expect(typeof unknown).toBe('function');
  });

  it('reports a failure with the command as place and hands it on unchanged', async () => {
    const bridge = failingBridge('database error: x');
    installTransport(bridge.transport);
    await expect(call('library_status')).rejects.toBe('database error: x');
    await settle();
    expect(bridge.sent).toEqual([
      { name: 'library_status', args: {} },
      { name: 'error_report', args: { place: 'library_status', message: 'database error: x' } },
    ]);
  });

  it.each<PageCommand>(['error_report', 'error_log_recent', 'walk_script', 'walk_log', 'walk_pick', 'walk_snapshot', 'walk_done'])(
    'does not report a failed %s',
    async (name) => {
      const bridge = failingBridge('not in this build', true);
      installTransport(bridge.transport);
      await expect(call(name, {})).rejects.toBe('not in this build');
      await settle();
      expect(bridge.sent.map((s) => s.name)).toEqual([name]);
    },
  );

  it('drops a failed report without reporting it again', async () => {
    const bridge = failingBridge('no', true);
    installTransport(bridge.transport);
    await expect(call('app_config')).rejects.toBe('no');
    await settle();
    expect(bridge.sent.map((s) => s.name)).toEqual(['app_config', 'error_report']);
  });

  it('tells the count of waiting changes as soon as a command that moves them answers', async () => {
    const answering: Transport = { ...failingBridge('unused').transport, invoke: () => Promise.resolve({}) };
    let told = 0;
    const stop = onWorkspaceMoved(() => (told += 1));
    const cases: [PageCommand, 'answers' | 'fails', number][] = [
      ['stage_correction', 'answers', 1],
      ['stage_group_items', 'answers', 1],
      ['discard_staged_change', 'answers', 1],
      ['discard_all_staged', 'answers', 1],
      ['promote', 'answers', 1],
      ['promotion_rollback', 'answers', 1],
      ['stage_correction', 'fails', 0],
      ['workspace_status', 'answers', 0],
      ['catalog_page', 'answers', 0],
    ];
    try {
      for (const [name, outcome, expected] of cases) {
        told = 0;
        installTransport(outcome === 'answers' ? answering : failingBridge('refused').transport);
        await call(name).catch(() => null);
        expect(told, name + ' ' + outcome).toBe(expected);
      }
    } finally {
      stop();
    }
    told = 0;
    installTransport(answering);
    await call('stage_correction');
    expect(told).toBe(0);
  });

  it('counts the applies and undos under way until each answers or fails', async () => {
    const pending: { resolve: () => void; reject: () => void }[] = [];
    installTransport({
      ...failingBridge('unused').transport,
      invoke: (name) =>
        name === 'error_report'
          ? Promise.resolve(null)
          : new Promise((resolve, reject) => pending.push({ resolve: () => resolve({}), reject: () => reject('refused') })),
    });
    const told: number[] = [];
    const stop = onWritesUnderWay((now) => told.push(now));
    try {
      const undo = call('undo', { receiptId: 'r' });
      const apply = call('set_apply', { setId: 's', reviewedHash: 'h' });
      const read = call('catalog_count', {});
      expect(writesUnderWay()).toBe(2);
      pending[0]!.resolve();
      await undo;
      expect(writesUnderWay()).toBe(1);
      pending[1]!.reject();
      await expect(apply).rejects.toBe('refused');
      pending[2]!.resolve();
      await read;
      expect(writesUnderWay()).toBe(0);
      expect(told).toEqual([1, 2, 1, 0]);
    } finally {
      stop();
    }
  });

  it('turns any failure into the text of its report', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const cases: [unknown, string][] = [
      ['plain text', 'plain text'],
      [new Error('an error'), 'an error'],
      [{ code: 7 }, '{"code":7}'],
      [42, '42'],
      [null, 'null'],
      [undefined, 'undefined'],
      [cyclic, '[object Object]'],
      [10n, '10'],
    ];
    for (const [failure, text] of cases) expect(failureText(failure)).toBe(text);
  });
});
