import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  exportDesktopVaultNow,
  runMarkdownFolderPass,
  vaultNeedsFullExport,
  writeDesktopVault,
  PORTABLE_FAILED,
} from './vault';
import { resetInventoryState } from './passState';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json, neverAnswers } from '../../test/fakeApi';

const ids = (n: number, prefix = 'it') => Array.from({ length: n }, (_, i) => `${prefix}-${i + 1}`);
const doc = (id: string) => ({ item_id: id, relative_path: `${id}.md`, markdown: `# ${id}` });

function portable(api: FakeApi, answer: (ids: string[]) => unknown) {
  return api.on('POST', '/api/v2/changes/portable', (request) => {
    const { item_ids } = JSON.parse(request.body!) as { item_ids: string[] };
    const body = answer(item_ids);
    return body instanceof Response ? body : json(body);
  });
}

function shell(vaultEnabled = true) {
  const desktop = new FakeDesktop()
    .on('desktop_get_status', {
      vault: { enabled: vaultEnabled, vault_root_path: vaultEnabled ? '/home/p/Corvenly' : null, watched_intake_path: null },
      sync_cursor: null,
    })
    .on('desktop_vault_write', (args) => ({
      written: (args.documents as unknown[]).length,
      unchanged: 0,
      left_edited: [],
      left_existing: [],
      errors: [],
    }))
    .on('desktop_vault_remove', (args) => ({ removed: (args.itemIds as unknown[]).length, left_edited: [] }))
    .on('desktop_vault_tracked_item_ids', []);
  return desktop.install();
}

let api: FakeApi;
beforeEach(() => {
  resetInventoryState();
  api = new FakeApi().install();
  return () => api.uninstall();
});

describe('writeDesktopVault', () => {
  it('fetches 60 ids in batches of 25, 25 and 10 with progress', async () => {
    const desktop = shell();
    portable(api, (batch) => ({ documents: batch.map(doc), skipped: [] }));
    const progress: string[] = [];
    const report = await writeDesktopVault(ids(60), (done, total) => progress.push(`${done}/${total}`));
    expect(api.requestsTo('/api/v2/changes/portable').map((r) => JSON.parse(r.body!).item_ids.length)).toEqual([
      25, 25, 10,
    ]);
    expect(progress).toEqual(['25/60', '50/60', '60/60']);
    expect(report.written).toBe(60);
    expect(desktop.callsOf('desktop_vault_remove')).toEqual([]); // nothing skipped: no remove call
  });

  it('removes skipped items that are not kept or gone and counts other skips as errors', async () => {
    const desktop = shell();
    portable(api, () => ({
      documents: [doc('a')],
      skipped: [
        { item_id: 'b', reason: 'not_kept' },
        { item_id: 'c', reason: 'not_found' },
        { item_id: 'd', reason: 'render_failed' },
      ],
    }));
    const report = await writeDesktopVault(['a', 'b', 'c', 'd']);
    expect(report.errors).toEqual(['the server could not prepare an item']);
    expect(desktop.callsOf('desktop_vault_remove')).toEqual([{ itemIds: ['b', 'c'] }]);
  });

  it('rejects with the fixed text when the service fails; earlier batches stay written', async () => {
    const desktop = shell();
    let calls = 0;
    portable(api, (batch) => (++calls === 2 ? json({}, 502) : { documents: batch.map(doc), skipped: [] }));
    await expect(writeDesktopVault(ids(30))).rejects.toThrow(PORTABLE_FAILED);
    expect(desktop.callsOf('desktop_vault_write')).toHaveLength(1);
  });

  it('a portable request that never answers fails after 60 s', async () => {
    vi.useFakeTimers();
    try {
      shell();
      api.on('POST', '/api/v2/changes/portable', neverAnswers);
      const writing = writeDesktopVault(ids(3));
      const failed = expect(writing).rejects.toThrow(PORTABLE_FAILED);
      await vi.advanceTimersByTimeAsync(60000);
      await failed;
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('runMarkdownFolderPass', () => {
  it('writing wins over removing, and a failed write is retried by the next pass', async () => {
    const desktop = shell();
    let failWrites = true;
    desktop.on('desktop_vault_write', (args) => ({
      written: failWrites ? 0 : (args.documents as unknown[]).length,
      unchanged: 0,
      left_edited: [],
      left_existing: [],
      errors: failWrites ? ['permission denied'] : [],
    }));
    portable(api, (batch) => ({ documents: batch.map(doc), skipped: [] }));
    const first = await runMarkdownFolderPass({
      hydrated: [
        { id: 'kept-1', custody_state: 'kept' },
        { id: 'loose', custody_state: 'inbox' },
      ],
      deleted: ['kept-1', 'gone'],
      inventoryCompared: false,
    });
    expect(first).toBe('Could not update 1 file in your Markdown folder: permission denied.');
    expect(desktop.callsOf('desktop_vault_remove')).toEqual([{ itemIds: ['gone', 'loose'] }]);

    failWrites = false;
    expect(await runMarkdownFolderPass({ hydrated: [], deleted: [], inventoryCompared: false })).toBeNull();
    // Nothing new came, yet the failed write is written again; the empty removal still runs.
    expect(desktop.callsOf('desktop_vault_remove').at(-1)).toEqual({ itemIds: [] });
    expect(JSON.parse(api.requests.at(-1)!.body!).item_ids).toEqual(['kept-1']);
    expect(await runMarkdownFolderPass({ hydrated: [], deleted: [], inventoryCompared: false })).toBeNull();
    expect(desktop.callsOf('desktop_vault_write')).toHaveLength(2);
  });

  it('a failed write of an item that later stops being kept is removed instead', async () => {
    const desktop = shell();
    desktop.on('desktop_vault_write', () => ({ written: 0, unchanged: 0, left_edited: [], left_existing: [], errors: ['disk full'] }));
    portable(api, (batch) => ({ documents: batch.map(doc), skipped: [] }));
    await runMarkdownFolderPass({ hydrated: [{ id: 'x', custody_state: 'kept' }], deleted: [], inventoryCompared: false });
    await runMarkdownFolderPass({ hydrated: [{ id: 'x', custody_state: 'inbox' }], deleted: [], inventoryCompared: false });
    expect(desktop.callsOf('desktop_vault_remove').at(-1)).toEqual({ itemIds: ['x'] });
    expect(desktop.callsOf('desktop_vault_write')).toHaveLength(1);
  });

  it('a pass whose status read fails keeps what it brought for the next pass: the kept written, the rest removed', async () => {
    const desktop = shell();
    desktop.reject('desktop_get_status', 'database is locked');
    portable(api, (batch) => ({ documents: batch.map(doc), skipped: [] }));
    expect(
      await runMarkdownFolderPass({
        hydrated: [
          { id: 'kept-1', custody_state: 'kept' },
          { id: 'loose', custody_state: 'inbox' },
        ],
        deleted: ['gone'],
        inventoryCompared: false,
      }),
    ).toBe('Could not update your Markdown folder: database is locked.');
    expect(desktop.callsOf('desktop_vault_remove')).toEqual([]);
    const later = shell();
    expect(await runMarkdownFolderPass({ hydrated: [], deleted: [], inventoryCompared: false })).toBeNull();
    expect(JSON.parse(api.requestsTo('/api/v2/changes/portable')[0].body!).item_ids).toEqual(['kept-1']);
    expect(later.callsOf('desktop_vault_remove')).toEqual([{ itemIds: ['gone', 'loose'] }]);
    // Done: the pass after asks for nothing more.
    await runMarkdownFolderPass({ hydrated: [], deleted: [], inventoryCompared: false });
    expect(later.callsOf('desktop_vault_remove').at(-1)).toEqual({ itemIds: [] });
    expect(later.callsOf('desktop_vault_write')).toHaveLength(1);
  });

  it('with the Markdown copy off makes no folder call', async () => {
    const desktop = shell(false);
    expect(
      await runMarkdownFolderPass({ hydrated: [{ id: 'x', custody_state: 'kept' }], deleted: ['y'], inventoryCompared: true }),
    ).toBeNull();
    expect(desktop.calls.map((c) => c.name)).toEqual(['desktop_get_status']);
  });

  it('counts several errors in the sentence', async () => {
    const desktop = shell();
    desktop.on('desktop_vault_write', () => ({ written: 0, unchanged: 0, left_edited: [], left_existing: [], errors: ['a', 'b'] }));
    portable(api, (batch) => ({ documents: batch.map(doc), skipped: [] }));
    expect(
      await runMarkdownFolderPass({ hydrated: [{ id: 'x', custody_state: 'kept' }], deleted: [], inventoryCompared: false }),
    ).toBe('Could not update 2 files in your Markdown folder: a.');
  });
});

describe('exportDesktopVaultNow', () => {
  it('removes tracked items that are no longer kept and writes every kept one', async () => {
    const desktop = shell()
      .on('desktop_list_kept_item_ids', ['a', 'b'])
      .on('desktop_vault_tracked_item_ids', ['a', 'old'])
      .on('desktop_vault_remove', () => ({ removed: 0, left_edited: [{ item_id: 'old' }], errors: ['busy'] }));
    portable(api, (batch) => ({ documents: batch.map(doc), skipped: [] }));
    const report = await exportDesktopVaultNow();
    expect(desktop.callsOf('desktop_list_kept_item_ids')).toEqual([{ userId: null }]);
    expect(desktop.callsOf('desktop_vault_remove')).toEqual([{ itemIds: ['old'] }]);
    expect(report).toMatchObject({ written: 2, left_edited: [{ item_id: 'old' }], errors: ['busy'] });
  });
});

describe('vaultNeedsFullExport', () => {
  const on = (root: string | null) => ({ enabled: true, vault_root_path: root, watched_intake_path: null });
  const off = (root: string | null) => ({ enabled: false, vault_root_path: root, watched_intake_path: null });
  it.each([
    [off('/a'), on('/a'), true],
    [on('/a'), on('/b'), true],
    [on('/a'), on(' /a '), false],
    [on('/a'), on('/a'), false],
    [null, on('/a'), true],
    [off(null), on('   '), false],
    [off(null), off('/a'), false],
  ])('%j -> %j: %s', (previous, saved, needed) => expect(vaultNeedsFullExport(previous, saved)).toBe(needed));
});
