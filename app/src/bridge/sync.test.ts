import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeDesktop, Rejection } from '../../test/fakeDesktop';
import { FakeApi, json, neverAnswers, type RecordedRequest } from '../../test/fakeApi';
import { held, resetDoubles, sessionFor } from '../../test/bridgeDoubles';
import { cacheDesktopHotList, holdDesktopHotItem, peekDesktopHotItem, peekDesktopHotList } from '../desktopRuntime';
import { getDesktopApiCache, invalidateDesktopHotCache, setDesktopApiCache } from './apiCache';
import { installDesktopFetchAccelerator } from './install';
import {
  FEED_ERROR,
  FEED_NEEDS_UPDATE,
  HYDRATE_ERROR,
  INVENTORY_ERROR,
  mapLocalItemToSavedItem,
  resetInventoryState,
  SignInChangedError,
  syncDesktopChangesNow,
  type ChangeEvent,
  type ChangesFeedPage,
} from './sync';
import { runMarkdownFolderPass } from './vault';
import { startSignInGeneration } from './signInGeneration';

vi.mock('./session', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).sessionDouble }));
vi.mock('./updates', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).updatesDouble }));
vi.mock('./listeners', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).listenersDouble }));
vi.mock('../desktopRuntime/updateStatus', async (real) => ({
  ...(await real()),
  ...(await import('../../test/bridgeDoubles')).updateStatusDouble,
}));
vi.mock('./vault', async (real) => ({ ...(await real()), runMarkdownFolderPass: vi.fn(async () => null) }));

const NOW = '2026-03-01T12:00:00.000Z';

let desktop: FakeDesktop;
let api: FakeApi;
let mirror: { id: string; fingerprint: string | null }[];

function event(seq: number, type: 'item.updated' | 'item.deleted', id: string): ChangeEvent {
  return { seq, event_type: type, item_id: id, timestamp: NOW };
}

function feed(page: ChangesFeedPage) {
  api.on('GET', '/api/v2/changes', json({ cursor: null, cursor_expired: false, oldest_retained_seq: null, events: [], ...page }));
}

function itemFor(id: string) {
  return { id, title: 'Item ' + id, content: 'text of ' + id, custody_state: 'kept', fingerprint: 'service-' + id };
}

function hydrateIds(): string[][] {
  return api.requestsTo('/api/v2/changes/batch-hydrate').map((request) => JSON.parse(request.body as string).item_ids);
}

function feedQuery(request: RecordedRequest): Record<string, string> {
  return Object.fromEntries(new URL(request.url, 'http://page.invalid').searchParams);
}

function folderPass() {
  return vi.mocked(runMarkdownFolderPass).mock.calls.at(-1)?.[0] as unknown as {
    hydrated: { id: string }[];
    deleted: string[];
    inventoryCompared: boolean;
  };
}

const notModified = () => new Response(null, { status: 304 });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'], now: Date.parse(NOW) });
  vi.mocked(runMarkdownFolderPass).mockClear();
  resetDoubles();
  invalidateDesktopHotCache();
  resetInventoryState();
  mirror = [];
  desktop = new FakeDesktop()
    .on('desktop_apply_changes_and_hydrate', (args: Record<string, unknown>) => {
      const page = args.page as ChangesFeedPage;
      const items = args.hydratedItems as unknown[];
      // As the native side does, an event that is no record is left out.
      const events = (page.events ?? []).filter((e) => e !== null && typeof e === 'object');
      const last = new Map(events.map((e) => [e.item_id, e.event_type]));
      const deleted = [...last.values()].filter((type) => type === 'item.deleted').length;
      return { upserted_count: items.length, deleted_count: deleted, committed_cursor: page.cursor ?? null, requires_full_reconcile: false };
    })
    .on('desktop_get_mirror_fingerprints', () => mirror)
    .on('desktop_put_api_cache', null)
    .on('desktop_delete_api_cache_prefix', 0)
    .install({ isDesktop: true });
  api = new FakeApi()
    .on('POST', '/api/v2/changes/batch-hydrate', (request: RecordedRequest) => {
      const ids = JSON.parse(request.body as string).item_ids as string[];
      return json({ items: ids.filter((id) => !id.startsWith('gone')).map(itemFor), missing_ids: ids.filter((id) => id.startsWith('gone')) });
    })
    .on('GET', '/api/v2/changes/inventory', notModified)
    .install();
});

describe('the feed pass', () => {
  it.each([
    ['the feed page', 'GET', '/api/v2/changes'],
    ['a hydrate batch', 'POST', '/api/v2/changes/batch-hydrate'],
    ['the inventory', 'GET', '/api/v2/changes/inventory'],
  ])('a sign-in change while %s is answered: the pass keeps and applies nothing after it', async (_, method, path) => {
    held.session = sessionFor('u1', 'tok');
    feed({ events: [event(1, 'item.updated', 'a')], cursor: 'c2' });
    const release = api.hold(method, path);
    const pass = syncDesktopChangesNow('c1');
    await vi.waitFor(() => expect(api.requestsTo(path).length).toBeGreaterThan(0));
    const appliedBefore = desktop.callsOf('desktop_apply_changes_and_hydrate').length;
    startSignInGeneration();
    release();
    await expect(pass).rejects.toBeInstanceOf(SignInChangedError);
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toHaveLength(appliedBefore);
    if (path !== '/api/v2/changes/inventory') expect(peekDesktopHotItem('a')).toBeUndefined();
    expect(runMarkdownFolderPass).not.toHaveBeenCalled();
  });

  it('150 updated items: hydrate batches of 100 and 50, one apply, the folder pass gets them all', async () => {
    held.session = sessionFor('u1', 'tok');
    const events = Array.from({ length: 150 }, (_, n) => event(n + 1, 'item.updated', 'i' + n));
    feed({ events, cursor: 'c2' });
    const result = await syncDesktopChangesNow('c1');
    expect(hydrateIds().map((ids) => ids.length)).toEqual([100, 50]);
    expect(hydrateIds()[1][0]).toBe('i100');
    const applies = desktop.callsOf('desktop_apply_changes_and_hydrate');
    expect(applies).toHaveLength(1);
    expect(applies[0]).toMatchObject({ userId: 'u1', nowIso: NOW, page: { cursor: 'c2', events } });
    expect((applies[0].hydratedItems as unknown[]).length).toBe(150);
    expect(result).toEqual({
      upserted_count: 150,
      deleted_count: 0,
      committed_cursor: 'c2',
      requires_full_reconcile: false,
      vault_error: null,
      sync_error: null,
      skipped_count: 0,
    });
    expect(folderPass().hydrated).toHaveLength(150);
    expect(folderPass()).toMatchObject({ deleted: [], inventoryCompared: false });
    expect(peekDesktopHotItem('i7')).toMatchObject({ id: 'i7' });
  });

  it.each([
    { name: 'updated then deleted: only deleted', events: [event(1, 'item.updated', 'a'), event(2, 'item.deleted', 'a')], hydrate: [], deleted: ['a'] },
    { name: 'deleted then updated: hydrated', events: [event(1, 'item.deleted', 'a'), event(2, 'item.updated', 'a')], hydrate: [['a']], deleted: [] },
    {
      name: 'first-seen order, last type wins',
      events: [event(1, 'item.updated', 'b'), event(2, 'item.updated', 'a'), event(3, 'item.deleted', 'c'), event(4, 'item.updated', 'b')],
      hydrate: [['b', 'a']],
      deleted: ['c'],
    },
  ])('fold: $name', async ({ events, hydrate, deleted }) => {
    feed({ events, cursor: 'c9' });
    const result = await syncDesktopChangesNow(null);
    expect(hydrateIds()).toEqual(hydrate);
    expect(folderPass().deleted).toEqual(deleted);
    expect(result.deleted_count).toBe(deleted.length);
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toHaveLength(1);
  });

  it.each([
    ['seq:42', undefined],
    ['', undefined],
    [null, undefined],
    ['opaque-1', 'opaque-1'],
  ])('cursor %j is sent as %j', async (cursor, sent) => {
    feed({});
    await syncDesktopChangesNow(cursor);
    const [request] = api.requestsTo('/api/v2/changes');
    expect(feedQuery(request)).toEqual(sent === undefined ? { limit: '200' } : { limit: '200', cursor: sent });
  });

  it('a feed page with no events and the same cursor applies nothing but still compares', async () => {
    feed({ cursor: 'same' });
    const result = await syncDesktopChangesNow('same');
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toEqual([]);
    expect(result.committed_cursor).toBe('same');
    expect(api.requestsTo('/api/v2/changes/inventory')).toHaveLength(1);
  });

  it('a rejected cursor is dropped for one plain read', async () => {
    api.on('GET', '/api/v2/changes', (request: RecordedRequest) =>
      feedQuery(request).cursor ? json({ detail: 'bad cursor' }, 400) : json({ events: [event(1, 'item.updated', 'a')], cursor: 'fresh' }),
    );
    const result = await syncDesktopChangesNow('stale');
    expect(api.requestsTo('/api/v2/changes').map(feedQuery)).toEqual([{ limit: '200', cursor: 'stale' }, { limit: '200' }]);
    expect(result.committed_cursor).toBe('fresh');
  });

  // The connection is blamed only when no request of the pass was answered.
  const offline = () => Promise.reject(new TypeError('Load failed'));
  it.each([
    ['a 400 without a cursor', () => json({}, 400), null, null, 'Could not read the latest changes to your Library: the service answered with an error (400).'],
    ['a server error', () => json({}, 503), 'c1', null, 'Could not read the latest changes to your Library: the service answered with an error (503).'],
    ['a network failure, the inventory answered', offline, 'c1', null, 'Could not read the latest changes to your Library: the service did not answer.'],
    ['a network failure, the inventory too', offline, 'c1', offline, FEED_ERROR],
  ])('%s: the pass names why, keeps the cursor, and still compares and runs the folder pass', async (_name, answer, cursor, inventoryAnswer, said) => {
    api.on('GET', '/api/v2/changes', answer);
    if (inventoryAnswer) api.on('GET', '/api/v2/changes/inventory', inventoryAnswer);
    const result = await syncDesktopChangesNow(cursor);
    expect(result).toMatchObject({ sync_error: said, committed_cursor: cursor, upserted_count: 0 });
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toEqual([]);
    expect(api.requestsTo('/api/v2/changes/inventory')).toHaveLength(1);
    expect(runMarkdownFolderPass).toHaveBeenCalledTimes(1);
  });

  it('an expired cursor hands the page over for a full reconcile without hydrating', async () => {
    desktop.on('desktop_apply_changes_and_hydrate', { upserted_count: 0, deleted_count: 0, committed_cursor: null, requires_full_reconcile: true });
    feed({ cursor_expired: true, events: [event(1, 'item.updated', 'a')], cursor: 'c5' });
    const result = await syncDesktopChangesNow('old');
    expect(hydrateIds()).toEqual([]);
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')[0]).toMatchObject({ hydratedItems: [], page: { cursor_expired: true } });
    expect(result).toMatchObject({ committed_cursor: null, requires_full_reconcile: false });
  });

  it('a failed hydrate batch leaves the page unapplied and the cursor where it was; the repair and the folder pass still run', async () => {
    api.on('POST', '/api/v2/changes/batch-hydrate', json({}, 500));
    feed({ events: [event(1, 'item.updated', 'a'), event(2, 'item.deleted', 'b')], cursor: 'c2' });
    const result = await syncDesktopChangesNow('c1');
    expect(result).toMatchObject({ sync_error: HYDRATE_ERROR, committed_cursor: 'c1', upserted_count: 0, deleted_count: 0 });
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toEqual([]);
    expect(api.requestsTo('/api/v2/changes/inventory')[0].headers['if-none-match']).toBeUndefined();
    expect(folderPass()).toEqual({ hydrated: [], deleted: [], inventoryCompared: false });
  });

  it('while a mandatory update is pending the pass cannot reach the Library', async () => {
    held.updateStatus = { state: 'idle', mandatory_upgrade: true };
    feed({});
    installDesktopFetchAccelerator();
    await expect(syncDesktopChangesNow(null)).resolves.toMatchObject({ sync_error: FEED_NEEDS_UPDATE });
    expect(api.requests).toEqual([]);
  });
});

describe('the inventory pass', () => {
  function inventory(items: { id: string; fingerprint: string | null; custody_state?: string }[], etag = 'W/"inv-1"') {
    api.on('GET', '/api/v2/changes/inventory', (request: RecordedRequest) =>
      request.headers['if-none-match'] === etag ? notModified() : json({ items }, 200, { ETag: etag }),
    );
  }

  it('equal fingerprints: nothing fetched or applied; the next pass sends the ETag and a 304 skips the comparison', async () => {
    feed({});
    mirror = [
      { id: 'a', fingerprint: 'f1' },
      { id: 'b', fingerprint: null },
    ];
    inventory([
      { id: 'a', fingerprint: 'f1', custody_state: 'kept' },
      { id: 'b', fingerprint: null },
    ]);
    await syncDesktopChangesNow(null);
    expect(hydrateIds()).toEqual([]);
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toEqual([]);
    expect(folderPass().inventoryCompared).toBe(true);

    await syncDesktopChangesNow(null);
    const second = api.requestsTo('/api/v2/changes/inventory')[1];
    expect(second.headers['if-none-match']).toBe('W/"inv-1"');
    expect(desktop.callsOf('desktop_get_mirror_fingerprints')).toHaveLength(1);
    expect(folderPass().inventoryCompared).toBe(false);

    // A sign-in change forgets the ETag: the next pass compares everything.
    resetInventoryState();
    await syncDesktopChangesNow(null);
    expect(api.requestsTo('/api/v2/changes/inventory')[2].headers['if-none-match']).toBeUndefined();
  });

  it('repairs changed, new and extra items; items the service lost are deleted and leave the hot caches', async () => {
    held.session = sessionFor('u1', 'tok');
    feed({});
    holdDesktopHotItem({ id: 'gone-1', content: 'old copy' });
    mirror = [
      { id: 'a', fingerprint: 'f-old' },
      { id: 'b', fingerprint: 'f2' },
      { id: 'gone-1', fingerprint: 'f3' },
    ];
    inventory([
      { id: 'a', fingerprint: 'f-new' },
      { id: 'b', fingerprint: 'f2' },
      { id: 'c', fingerprint: 'f4' },
    ]);
    const result = await syncDesktopChangesNow(null);
    expect(hydrateIds()).toEqual([['a', 'c', 'gone-1']]);
    const [apply] = desktop.callsOf('desktop_apply_changes_and_hydrate');
    expect(apply).toMatchObject({
      userId: 'u1',
      nowIso: NOW,
      page: {
        cursor: null,
        cursor_expired: false,
        oldest_retained_seq: null,
        events: [event(1, 'item.updated', 'a'), event(2, 'item.updated', 'c'), event(3, 'item.deleted', 'gone-1')],
      },
    });
    // The mirror keeps the inventory's fingerprints, so the next comparison is equal.
    expect((apply.hydratedItems as { fingerprint: string }[]).map((item) => item.fingerprint)).toEqual(['f-new', 'f4']);
    expect(peekDesktopHotItem('gone-1')).toBeUndefined();
    expect(result).toMatchObject({ upserted_count: 2, deleted_count: 1 });
    expect(folderPass()).toMatchObject({ deleted: ['gone-1'], inventoryCompared: true });
    expect(folderPass().hydrated.map((item) => item.id)).toEqual(['a', 'c']);
  });

  it('a failed inventory read says so; the folder pass still runs, without a comparison', async () => {
    feed({ events: [event(1, 'item.updated', 'a')], cursor: 'c2' });
    api.on('GET', '/api/v2/changes/inventory', json({}, 502));
    await expect(syncDesktopChangesNow(null)).resolves.toMatchObject({ sync_error: INVENTORY_ERROR, committed_cursor: 'c2', upserted_count: 1 });
    expect(folderPass()).toMatchObject({ inventoryCompared: false, deleted: [] });
    expect(folderPass().hydrated.map((item) => item.id)).toEqual(['a']);
  });
});

describe('the saved lists after a pass', () => {
  const LIST_KEY = '/api/v2/saved/items?limit=50&offset=0';
  const STATS_KEY = '/api/v2/saved/stats?include_unscoped=true';

  function inventory(items: { id: string; fingerprint: string | null }[]) {
    api.on('GET', '/api/v2/changes/inventory', json({ items }, 200, { ETag: 'W/"inv-2"' }));
  }

  // The empty lists the boot's prewarm keeps before anything was synced.
  function holdEmptyLists() {
    setDesktopApiCache(LIST_KEY, '{"items":[],"total":0,"has_more":false}');
    setDesktopApiCache(STATS_KEY, '{"total":0}');
    setDesktopApiCache('/api/v2/saved/items/x', '{"id":"x","content":"kept"}');
    cacheDesktopHotList('limit=50&offset=0', { items: [], total: 0, has_more: false });
  }

  const droppedPrefixes = () => desktop.callsOf('desktop_delete_api_cache_prefix').map((args) => args.prefix);

  it.each([
    { name: 'the feed writes an item', page: { events: [event(1, 'item.updated', 'a')], cursor: 'c2' }, mirrored: [], listed: [] },
    { name: 'the feed deletes an item', page: { events: [event(1, 'item.deleted', 'a')], cursor: 'c2' }, mirrored: [], listed: [] },
    { name: 'the inventory repairs one', page: { cursor: 'c1' }, mirrored: [], listed: [{ id: 'b', fingerprint: 'f-b' }] },
    {
      name: 'the inventory finds one the service lost',
      page: { cursor: 'c1' },
      mirrored: [{ id: 'gone-1', fingerprint: 'f' }],
      listed: [],
    },
  ])('$name: the lists are dropped in memory and in the native cache', async ({ page, mirrored, listed }) => {
    held.session = sessionFor('u1', 'tok');
    holdEmptyLists();
    feed(page);
    mirror = mirrored;
    inventory(listed);
    await syncDesktopChangesNow('c1');
    expect(getDesktopApiCache(LIST_KEY)).toBeUndefined();
    expect(getDesktopApiCache(STATS_KEY)).toBeUndefined();
    expect(peekDesktopHotList('limit=50&offset=0')).toBeUndefined();
    expect(droppedPrefixes()).toEqual(expect.arrayContaining(['/api/v2/saved/items?', '/api/v2/saved/stats']));
    // Items the pass did not touch keep their copies.
    expect(getDesktopApiCache('/api/v2/saved/items/x')).toBeDefined();
  });

  it.each([
    { name: 'an unchanged feed and inventory', page: { cursor: 'c1' }, report: null },
    { name: 'a new cursor without events', page: { cursor: 'c2' }, report: null },
    {
      name: 'a delete of an item the mirror never had',
      page: { events: [event(1, 'item.deleted', 'never')], cursor: 'c2' },
      report: { upserted_count: 0, deleted_count: 0, committed_cursor: 'c2' },
    },
  ])('$name: the lists stay', async ({ page, report }) => {
    if (report) desktop.on('desktop_apply_changes_and_hydrate', report);
    holdEmptyLists();
    feed(page);
    await syncDesktopChangesNow('c1');
    expect(getDesktopApiCache(LIST_KEY)).toBeDefined();
    expect(peekDesktopHotList('limit=50&offset=0')).toBeDefined();
    expect(droppedPrefixes()).toEqual([]);
  });

  it('a pass that fails after its feed was applied still drops the lists', async () => {
    holdEmptyLists();
    feed({ events: [event(1, 'item.updated', 'a')], cursor: 'c2' });
    api.on('GET', '/api/v2/changes/inventory', json({}, 502));
    await expect(syncDesktopChangesNow('c1')).resolves.toMatchObject({ sync_error: INVENTORY_ERROR });
    expect(getDesktopApiCache(LIST_KEY)).toBeUndefined();
    expect(droppedPrefixes()).toContain('/api/v2/saved/items?');
  });
});

describe('passes that do not bring everything', () => {
  function inventory(items: { id: string; fingerprint: string | null }[], etag = 'W/"inv-1"') {
    api.on('GET', '/api/v2/changes/inventory', (request: RecordedRequest) =>
      request.headers['if-none-match'] === etag ? notModified() : json({ items }, 200, { ETag: etag }),
    );
  }

  // The service answers for every id but `dropped`.
  function hydrateDropping(dropped: Set<string>) {
    api.on('POST', '/api/v2/changes/batch-hydrate', (request: RecordedRequest) => {
      const ids = JSON.parse(request.body as string).item_ids as string[];
      return json({ items: ids.filter((id) => !dropped.has(id)).map(itemFor), missing_ids: [] });
    });
  }

  const inventoryHeaders = () => api.requestsTo('/api/v2/changes/inventory').map((request) => request.headers['if-none-match']);

  it('an id the feed hydration leaves out is compared again at once; when the service still leaves it out the pass is no success', async () => {
    // A complete earlier pass holds the inventory's ETag.
    feed({});
    mirror = [{ id: 'a', fingerprint: 'f-a' }];
    inventory([{ id: 'a', fingerprint: 'f-a' }]);
    await syncDesktopChangesNow(null);

    const dropped = new Set(['b']);
    hydrateDropping(dropped);
    feed({ events: [event(1, 'item.updated', 'a'), event(2, 'item.updated', 'b')], cursor: 'c2' });
    inventory([
      { id: 'a', fingerprint: 'f-a' },
      { id: 'b', fingerprint: 'f-b' },
    ]);
    const result = await syncDesktopChangesNow('c1');
    expect(result).toMatchObject({ sync_error: HYDRATE_ERROR, committed_cursor: 'c2', upserted_count: 1 });
    // The inventory was read without the ETag and asked for b again.
    expect(inventoryHeaders()).toEqual([undefined, undefined]);
    expect(hydrateIds()).toEqual([['a', 'b'], ['b']]);
    expect(folderPass().hydrated.map((item) => item.id)).toEqual(['a']);

    // The next pass compares again, and this time the service answers.
    dropped.clear();
    feed({ cursor: 'c2' });
    const next = await syncDesktopChangesNow('c2');
    expect(inventoryHeaders()[2]).toBeUndefined();
    expect(hydrateIds()[2]).toEqual(['b']);
    expect(next).toMatchObject({ sync_error: null, upserted_count: 1 });
    // Complete again: its ETag is held.
    await syncDesktopChangesNow('c2');
    expect(inventoryHeaders()[3]).toBe('W/"inv-1"');
  });

  it('an id the feed hydration leaves out and the comparison then fetches makes a complete pass', async () => {
    let asked = 0;
    api.on('POST', '/api/v2/changes/batch-hydrate', (request: RecordedRequest) => {
      const ids = JSON.parse(request.body as string).item_ids as string[];
      asked += 1;
      return json({ items: asked === 1 ? [] : ids.map(itemFor), missing_ids: [] });
    });
    feed({ events: [event(1, 'item.updated', 'b')], cursor: 'c2' });
    inventory([{ id: 'b', fingerprint: 'f-b' }]);
    const result = await syncDesktopChangesNow('c1');
    expect(hydrateIds()).toEqual([['b'], ['b']]);
    expect(result).toMatchObject({ sync_error: null, upserted_count: 1 });
  });

  it('an id the inventory hydration leaves out keeps no ETag, so the next pass asks again', async () => {
    hydrateDropping(new Set(['c']));
    feed({});
    inventory([{ id: 'c', fingerprint: 'f-c' }]);
    const result = await syncDesktopChangesNow(null);
    expect(result).toMatchObject({ sync_error: HYDRATE_ERROR, upserted_count: 0 });
    await syncDesktopChangesNow(null);
    expect(inventoryHeaders()).toEqual([undefined, undefined]);
    expect(hydrateIds()).toEqual([['c'], ['c']]);
  });

  it.each([
    { name: 'a feed page', page: { events: [event(1, 'item.updated', 'a')], cursor: 'c2' }, hydrates: [['a'], ['a']] },
    { name: 'an expired cursor', page: { events: [], cursor: 'c2', cursor_expired: true }, hydrates: [['a']] },
  ])('a failed apply of $name still runs the inventory repair, without the ETag, and says why', async ({ page, hydrates }) => {
    feed({});
    inventory([]);
    await syncDesktopChangesNow(null);
    desktop.on('desktop_apply_changes_and_hydrate', (args: Record<string, unknown>) => {
      if ((args.page as ChangesFeedPage).cursor !== null) throw new Rejection('database is locked');
      return { upserted_count: (args.hydratedItems as unknown[]).length, deleted_count: 0, committed_cursor: null };
    });
    feed(page);
    // The inventory did not change since: its ETag alone would skip the repair.
    inventory([{ id: 'a', fingerprint: 'f-a' }]);
    const result = await syncDesktopChangesNow('c1');
    expect(inventoryHeaders()).toEqual([undefined, undefined]);
    expect(hydrateIds()).toEqual(hydrates);
    expect(result).toMatchObject({
      sync_error: 'Could not update your Library on this computer: database is locked.',
      committed_cursor: 'c1',
      upserted_count: 1,
    });
    expect(folderPass()).toMatchObject({ inventoryCompared: true });
    expect(folderPass().hydrated.map((item) => item.id)).toEqual(['a']);
  });

  it('an inventory batch the native side refuses fails alone: the batches after it are applied, no ETag is kept, the folder pass runs', async () => {
    feed({});
    inventory(Array.from({ length: 150 }, (_, n) => ({ id: 'i' + n, fingerprint: 'f' + n })));
    let applies = 0;
    desktop.on('desktop_apply_changes_and_hydrate', (args: Record<string, unknown>) => {
      applies += 1;
      if (applies === 1) throw new Rejection('unexpected end of hex escape');
      return { upserted_count: (args.hydratedItems as unknown[]).length, deleted_count: 0, committed_cursor: null };
    });
    const result = await syncDesktopChangesNow(null);
    expect(hydrateIds().map((ids) => ids.length)).toEqual([100, 50]);
    expect(result).toMatchObject({
      sync_error: 'Could not update your Library on this computer: unexpected end of hex escape.',
      upserted_count: 50,
    });
    expect(folderPass().inventoryCompared).toBe(true);
    expect(folderPass().hydrated.map((item) => item.id)).toEqual(Array.from({ length: 50 }, (_, n) => 'i' + (n + 100)));
    // The refused batch is asked for again by the next pass.
    await syncDesktopChangesNow(null);
    expect(inventoryHeaders()).toEqual([undefined, undefined]);
  });

  it('counts each item once, and adds what the native side could not read', async () => {
    desktop.on('desktop_apply_changes_and_hydrate', (args: Record<string, unknown>) => {
      const items = args.hydratedItems as unknown[];
      const feedPage = (args.page as ChangesFeedPage).cursor !== null;
      // The feed page's item "bad" cannot be read and is left out.
      return feedPage
        ? { upserted_count: items.length - 1, deleted_count: 0, committed_cursor: 'c2', skipped_count: 1 }
        : { upserted_count: items.length, deleted_count: 0, committed_cursor: null };
    });
    // Two items changed: the feed brings them, and the inventory, whose
    // fingerprints the mirror does not have yet, makes them fetched again.
    feed({ events: [event(1, 'item.updated', 'a'), event(2, 'item.updated', 'b'), event(3, 'item.updated', 'bad')], cursor: 'c2' });
    inventory([
      { id: 'a', fingerprint: 'f-a' },
      { id: 'b', fingerprint: 'f-b' },
    ]);
    const result = await syncDesktopChangesNow('c1');
    expect(hydrateIds()).toEqual([['a', 'b', 'bad'], ['a', 'b']]);
    expect(result).toMatchObject({ upserted_count: 2, deleted_count: 0, skipped_count: 1, sync_error: null });
  });

  it.each([
    ['the feed', () => api.on('GET', '/api/v2/changes', neverAnswers), 'Could not read the latest changes to your Library: the service did not answer.'],
    ['a hydrate batch', () => api.on('POST', '/api/v2/changes/batch-hydrate', neverAnswers), HYDRATE_ERROR],
    ['the inventory', () => api.on('GET', '/api/v2/changes/inventory', neverAnswers), INVENTORY_ERROR],
  ])('a request for %s that never answers ends its step after 60 s, and the pass goes on', async (_name, stall, message) => {
    vi.useFakeTimers({ now: Date.parse(NOW) });
    feed({ events: [event(1, 'item.updated', 'a')], cursor: 'c2' });
    stall();
    const pass = syncDesktopChangesNow(null);
    const settled = vi.fn();
    pass.then(settled, settled);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(pass).resolves.toMatchObject({ sync_error: message });
    expect(runMarkdownFolderPass).toHaveBeenCalledTimes(1);
  });
});

describe('pages and answers in odd shapes', () => {
  const UNREADABLE = 'Could not read the latest changes to your Library: the service gave an answer that could not be read.';

  function inventory(items: { id: string; fingerprint: string | null }[], etag = 'W/"inv-1"') {
    api.on('GET', '/api/v2/changes/inventory', (request: RecordedRequest) =>
      request.headers['if-none-match'] === etag ? notModified() : json({ items }, 200, { ETag: etag }),
    );
  }
  const inventoryHeaders = () => api.requestsTo('/api/v2/changes/inventory').map((request) => request.headers['if-none-match']);

  // A page whose field a step needs is of another kind: the native side
  // would refuse it at every pass. It is told as the service's answer, none
  // of it is applied, the feed moves past it (to its own cursor when that
  // is new, else back to the feed's start) and the comparison runs in full;
  // the next pass goes on from there.
  it.each([
    { name: 'events null', body: { events: null, cursor: 'c2' }, onward: 'c2' },
    { name: 'events a number', body: { events: -1, cursor: 'c2' }, onward: 'c2' },
    { name: 'cursor_expired null', body: { events: [event(1, 'item.deleted', 'a')], cursor: 'c2', cursor_expired: null }, onward: 'c2' },
    { name: 'a cursor that is a number', body: { events: [event(1, 'item.updated', 'a')], cursor: 1.5 }, onward: null },
    { name: 'events unreadable and the same cursor again', body: { events: {}, cursor: 'c1' }, onward: null },
    { name: 'a list for a page', body: [[], 'c2', false], onward: null },
  ])('$name: said as the service\'s answer, the feed moves past it, and the next pass goes on', async ({ body, onward }) => {
    feed({});
    inventory([]);
    await syncDesktopChangesNow(null);
    desktop.calls.length = 0;

    api.on('GET', '/api/v2/changes', json(body));
    const result = await syncDesktopChangesNow('c1');
    expect(result).toMatchObject({ sync_error: UNREADABLE, committed_cursor: onward, upserted_count: 0, deleted_count: 0 });
    expect(hydrateIds()).toEqual([]);
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toEqual([
      expect.objectContaining({
        page: onward === null ? expect.objectContaining({ cursor_expired: true }) : expect.objectContaining({ events: [], cursor: onward, cursor_expired: false }),
        hydratedItems: [],
      }),
    ]);
    expect(inventoryHeaders()).toEqual([undefined, undefined]);

    feed({ events: [event(1, 'item.updated', 'n')], cursor: 'c3' });
    const next = await syncDesktopChangesNow(result.committed_cursor);
    expect(feedQuery(api.requestsTo('/api/v2/changes').at(-1)!)).toEqual(onward === null ? { limit: '200' } : { limit: '200', cursor: onward });
    expect(next).toMatchObject({ sync_error: null, committed_cursor: 'c3', upserted_count: 1 });
  });

  // As the native side leaves them out alone, so does the page's own fold:
  // it neither fetches nor hands the Markdown pass what the mirror does not
  // do. A null event stopped the whole pass before.
  it('events the native side cannot read are left out of the fold alone', async () => {
    const odd = [
      null,
      5,
      { seq: -1, event_type: 'item.deleted', item_id: 'x', timestamp: NOW },
      { seq: 1.5, event_type: 'item.deleted', item_id: 'y', timestamp: NOW },
      { seq: 2 ** 64, event_type: 'item.updated', item_id: 'z', timestamp: NOW },
      { seq: 4, event_type: 'item.deleted', item_id: 'w' },
    ];
    feed({ events: [...odd, event(7, 'item.updated', 'a'), event(8, 'item.deleted', 'b')] as ChangeEvent[], cursor: 'c2' });
    const result = await syncDesktopChangesNow('c1');
    expect(hydrateIds()).toEqual([['a']]);
    expect(folderPass()).toMatchObject({ deleted: ['b'] });
    expect(folderPass().hydrated.map((item) => item.id)).toEqual(['a']);
    expect(result).toMatchObject({ sync_error: null, committed_cursor: 'c2' });
  });

  // The last word on an item holds, and each item comes once: an answer
  // that names an id both found and missing lets it go (mirror and
  // Markdown copy alike), and one that repeats an item brings it once.
  it.each([
    {
      name: 'the feed',
      setup: () => feed({ events: [event(1, 'item.updated', 'a'), event(2, 'item.updated', 'b')], cursor: 'c2' }),
      answer: { items: [itemFor('a'), { ...itemFor('a'), title: 'Again a' }, itemFor('b')], missing_ids: [] },
      written: ['a', 'b'],
      deleted: [] as string[],
    },
    {
      name: 'the comparison',
      setup: () => {
        feed({});
        inventory([
          { id: 'a', fingerprint: 'f-a' },
          { id: 'b', fingerprint: 'f-b' },
          { id: 'c', fingerprint: 'f-c' },
        ]);
      },
      answer: { items: [itemFor('a'), itemFor('b'), { ...itemFor('b'), title: 'Again b' }, itemFor('c')], missing_ids: ['c'] },
      written: ['a', 'b'],
      deleted: ['c'],
    },
  ])('$name: an answer that repeats an item or names it both found and missing', async ({ setup, answer, written, deleted }) => {
    setup();
    api.on('POST', '/api/v2/changes/batch-hydrate', json(answer));
    holdDesktopHotItem({ ...itemFor('c'), extraction_status: 'extracted' } as never);
    const result = await syncDesktopChangesNow('c1');
    const apply = desktop.callsOf('desktop_apply_changes_and_hydrate').at(-1)!;
    const sent = apply.hydratedItems as { id: string; title: string }[];
    expect(sent.map((item) => item.id)).toEqual(written);
    // The last of a repeated item's versions.
    expect(sent.map((item) => item.title)).toEqual(written.map((id) => (answer.items.filter((i) => i.id === id).at(-1) as { title: string }).title));
    const events = (apply.page as ChangesFeedPage).events ?? [];
    for (const id of deleted) expect(events.filter((e) => e.item_id === id).map((e) => e.event_type)).toEqual(['item.deleted']);
    expect(folderPass().hydrated.map((item) => item.id)).toEqual(written);
    expect(folderPass().deleted).toEqual(deleted);
    expect(result).toMatchObject({ upserted_count: written.length, deleted_count: deleted.length });
    if (deleted.length > 0) expect(peekDesktopHotItem('c')).toBeUndefined();
  });
});

describe('mirror rows as saved items', () => {
  const base = { id: 'r1', user_id: 'u1', url: 'https://x.test/a', guid: 'g1', title: 'T', is_read: false, is_starred: true };
  it.each([
    {
      name: 'an article',
      row: { ...base, source_type: '', content: '<p>c</p>', marks_json: '[{"id":"m"}]', visual_map: '{"n":1}', saved_at: 'S', updated_at: 'U' },
      expected: {
        ...base,
        source_type: 'article',
        content: '<p>c</p>',
        extraction_status: 'extracted',
        comprehension_form: 'article',
        space_id: null,
        visual_map: { n: 1 },
        visual_map_status: 'pending',
        marks_status: 'pending',
        marks: [{ id: 'm' }],
        annotations: [{ id: 'm' }],
        audio_status: 'none',
        playback_position_seconds: 0,
        word_count: 0,
        estimated_minutes: 0,
        playback_completed: false,
        read_progress_pct: null,
        saved_at: 'S',
        created_at: 'S',
        updated_at: 'U',
      },
    },
    {
      name: 'a transcript, marks that are not JSON, a blank map',
      row: { ...base, source_type: 'podcast', transcript: 'words', author: null, marks_json: '{oops', visual_map: '  ', marks_status: 'ready', audio_status: 'ready', space_id: 's1', read_progress_pct: 40 },
      expected: {
        ...base,
        source_type: 'podcast',
        transcript: 'words',
        extraction_status: 'extracted',
        space_id: 's1',
        visual_map_status: 'pending',
        marks_status: 'ready',
        marks: [],
        annotations: [],
        audio_status: 'ready',
        playback_position_seconds: 0,
        word_count: 0,
        estimated_minutes: 0,
        playback_completed: false,
        read_progress_pct: 40,
      },
    },
  ])('$name', ({ row, expected }) => {
    expect(mapLocalItemToSavedItem(row)).toEqual(expected);
  });
});
