import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeDesktop, uninstallDesktop, storeRows } from '../../test/fakeDesktop';
import { FakeApi, json, serviceItem } from '../../test/fakeApi';
import { held, resetDoubles, sessionFor } from '../../test/bridgeDoubles';
import { desktopHotItemCache, peekDesktopHotItem, peekDesktopHotList, type SavedItem } from '../desktopRuntime';
import { getDesktopApiCache, invalidateDesktopHotCache, setDesktopApiCache } from './apiCache';
import { desktopGetItem, desktopGetItems, filterLocalItems, type SavedItemsPage } from './itemReads';
import { getDesktopLocalItem, type LocalLibraryItem } from './sync';
import { loadDesktopSqliteCacheIntoMemory, prewarmAllDesktopSurfaces, PREWARM_PATHS } from './warmup';

vi.mock('./session', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).sessionDouble }));
vi.mock('./updates', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).updatesDouble }));
vi.mock('./listeners', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).listenersDouble }));
vi.mock('../desktopRuntime/updateStatus', async (real) => ({
  ...(await real()),
  ...(await import('../../test/bridgeDoubles')).updateStatusDouble,
}));

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

function row(id: string, extra: Partial<LocalLibraryItem> = {}): LocalLibraryItem {
  return { id, title: 'Title ' + id, content: 'text', saved_at: '2026-02-0' + (id.length % 9) + 'T00:00:00Z', ...extra };
}

const rows: LocalLibraryItem[] = [
  row('b', { title: 'Banana', is_read: true, saved_at: '2026-02-02T00:00:00Z', audio_status: 'ready' }),
  row('a', { title: 'apple', is_starred: true, saved_at: '2026-02-03T00:00:00Z', space_id: 's1' }),
  row('c', { title: 'Cherry', saved_at: '2026-02-01T00:00:00Z', source_type: 'pdf' }),
];

let desktop: FakeDesktop;
let page: SavedItemsPage;
let fetcher: ReturnType<typeof vi.fn<() => Promise<SavedItemsPage>>>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'], now: Date.parse('2026-03-01T12:00:00Z') });
  resetDoubles();
  invalidateDesktopHotCache();
  page = { items: [{ id: 'srv', title: 'From the service', content: 'x' }], total: 1, has_more: false };
  fetcher = vi.fn(async () => page);
  desktop = new FakeDesktop()
    .on('desktop_list_library_items', storeRows(rows))
    .on('desktop_search_library_items', [rows[2]])
    .on('desktop_get_library_item', null)
    .on('desktop_put_api_cache', null)
    .on('desktop_delete_api_cache_prefix', 0)
    .on('desktop_apply_changes_and_hydrate', { upserted_count: 1, deleted_count: 0, committed_cursor: null })
    .on('desktop_get_all_api_cache', [])
    .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
});

describe('local filter', () => {
  const items = rows.map((r) => ({ ...r }) as SavedItem);
  it.each([
    [{}, ['b', 'a', 'c'], 3, false],
    [{ unread: true }, ['a', 'c'], 2, false],
    [{ starred: 'true' }, ['a'], 1, false],
    [{ spaceId: 's1' }, ['a'], 1, false],
    [{ source_type: 'pdf' }, ['c'], 1, false],
    [{ audio: 'ready' }, ['b'], 1, false],
    [{ audio: 'none' }, ['a', 'c'], 2, false],
    [{ sort: 'title', order: 'asc' }, ['apple', 'Banana', 'Cherry'].map((t) => rows.find((r) => r.title === t)!.id), 3, false],
    [{ sort: 'saved_at' }, ['a', 'b', 'c'], 3, false],
    [{ sort: 'saved_at', order: 'asc', offset: 1, limit: 1 }, ['b'], 3, true],
    [{ offset: -4, limit: 0 }, ['b'], 3, true],
  ])('%j', (query, ids, total, more) => {
    const result = filterLocalItems(items, query);
    expect(result.items.map((item) => item.id)).toEqual(ids);
    expect(result.total).toBe(total);
    expect(result.has_more).toBe(more);
  });
});

describe('desktopGetItems', () => {
  it('a plain query reads the mirror first, keeps the list hot and refreshes it once in the background', async () => {
    const first = await desktopGetItems({ limit: 50, offset: 0 }, 'limit=50&offset=0', fetcher);
    expect(first.items.map((item) => item.id)).toEqual(['b', 'a', 'c']);
    expect(desktop.callsOf('desktop_list_library_items')).toEqual([{ spaceId: null, offset: 0, limit: 50, withTotal: true }]);
    await settle();
    expect(fetcher).toHaveBeenCalledTimes(1);
    // The refresh's answer is the hot list now; within 15 s no second refresh.
    const second = await desktopGetItems({ limit: 50, offset: 0 }, 'limit=50&offset=0', fetcher);
    expect(second.items.map((item) => item.id)).toEqual(['srv']);
    expect(fetcher).toHaveBeenCalledTimes(1);
    vi.setSystemTime(Date.now() + 15000);
    await desktopGetItems({ limit: 50, offset: 0 }, 'limit=50&offset=0', fetcher);
    expect(fetcher).toHaveBeenCalledTimes(2);
  });

  it('a cached list answer is used before the mirror', async () => {
    setDesktopApiCache('/api/v2/saved/items?limit=50&offset=0', JSON.stringify({ items: [{ id: 'cached' }], total: 7, has_more: true }), false);
    const result = await desktopGetItems({ limit: 50, offset: 0 }, 'limit=50&offset=0', fetcher);
    expect(result).toEqual({ items: [{ id: 'cached' }], total: 7, has_more: true });
    expect(desktop.callsOf('desktop_list_library_items')).toEqual([]);
    await settle();
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(peekDesktopHotList('limit=50&offset=0')?.items).toEqual(page.items);
  });

  it('a search reads the local search with 200 results', async () => {
    const result = await desktopGetItems({ search: 'cherry' }, 'search=cherry', fetcher);
    expect(result.items.map((item) => item.id)).toEqual(['c']);
    expect(desktop.callsOf('desktop_search_library_items')).toEqual([{ query: 'cherry', limit: 200 }]);
  });

  it('a collection query asks the service; offline it answers what the mirror holds', async () => {
    const ok = await desktopGetItems({ collection_id: 'k' }, 'collection_id=k', fetcher);
    expect(ok.items.map((item) => item.id)).toEqual(['srv']);
    expect(peekDesktopHotItem('srv')).toBeDefined();
    fetcher.mockRejectedValueOnce(new Error('offline'));
    const offline = await desktopGetItems({ collection_id: 'k2' }, 'collection_id=k2', fetcher);
    expect(offline.items.map((item) => item.id)).toEqual(['b', 'a', 'c']);
  });

  it('a mirror that fails does not stop the service read; with both failing the service error comes back', async () => {
    desktop.reject('desktop_list_library_items', 'store is locked');
    await expect(desktopGetItems({}, '', fetcher)).resolves.toEqual(page);
    fetcher.mockRejectedValueOnce(new Error('Failed to fetch items (503)'));
    await expect(desktopGetItems({}, 'x=1', fetcher)).rejects.toThrow('Failed to fetch items (503)');
  });

  it('outside the shell it is the fetcher', async () => {
    uninstallDesktop();
    await expect(desktopGetItems({}, '', fetcher)).resolves.toBe(page);
    expect(desktop.calls).toEqual([]);
  });
});

describe('desktopGetItem', () => {
  it('a complete hot item is answered; while it is processing the fetcher runs once per 15 s', async () => {
    desktopHotItemCache.set('h', { id: 'h', content: 'x', marks_status: 'processing' });
    const fetchItem = vi.fn(async () => ({ id: 'h', content: 'x', marks_status: 'ready' }));
    expect(await desktopGetItem('h', fetchItem)).toMatchObject({ marks_status: 'processing' });
    await desktopGetItem('h', fetchItem);
    await settle();
    expect(fetchItem).toHaveBeenCalledTimes(1);
    expect(peekDesktopHotItem('h')?.marks_status).toBe('ready');
  });

  it('reads the mirror, then the service (kept in the mirror); offline a partial copy with text still answers', async () => {
    held.session = sessionFor('u1', 'tok');
    desktop.on('desktop_get_library_item', (args: Record<string, unknown>) =>
      args.itemId === 'm' ? row('m') : args.itemId === 'p' ? row('p', { content: null, transcript: 'spoken words' }) : null,
    );
    const fetchItem = vi.fn(async (): Promise<SavedItem> => {
      throw new Error('Failed to fetch item (502)');
    });
    expect(await desktopGetItem('m', fetchItem)).toMatchObject({ id: 'm', title: 'Title m' });
    expect(fetchItem).not.toHaveBeenCalled();
    expect(desktop.callsOf('desktop_get_library_item')[0]).toEqual({ itemId: 'm', userId: 'u1' });

    expect(await desktopGetItem('p', fetchItem)).toMatchObject({ id: 'p', transcript: 'spoken words' });
    await expect(desktopGetItem('none', fetchItem)).rejects.toThrow('Failed to fetch item (502)');

    const fresh = vi.fn(async () => serviceItem('n', { title: 'New', content: 'body' }));
    await desktopGetItem('n', fresh);
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate').at(-1)).toMatchObject({ userId: 'u1', hydratedItems: [{ id: 'n' }], itemRead: true });
  });

  it('the default fetcher reads the item path and names the status', async () => {
    const api = new FakeApi().on('GET', '/api/v2/saved/items/a%2Fb', json({ detail: 'nope' }, 404)).install();
    await expect(desktopGetItem('a/b')).rejects.toThrow('Failed to fetch item (404)');
    expect(api.requests[0].url).toBe('/api/v2/saved/items/a%2Fb');
  });
});

describe('mirror reads', () => {
  it('an item cached with annotations left out is found and put back into the hot map', async () => {
    setDesktopApiCache('/api/v2/saved/items/q?omit=annotations', JSON.stringify({ id: 'q', content: 'x' }), false);
    expect(await getDesktopLocalItem('q')).toEqual({ id: 'q', content: 'x' });
    expect(peekDesktopHotItem('q')).toBeDefined();
    expect(desktop.callsOf('desktop_get_library_item')).toEqual([]);
  });

  it('answers null outside the shell', async () => {
    uninstallDesktop();
    expect(await getDesktopLocalItem('q')).toBeNull();
  });
});

describe('boot preload and prewarm', () => {
  it('fills the hot map and the response cache once, skipping incomplete stored items', async () => {
    held.session = sessionFor('u1', 'tok');
    desktop.on('desktop_get_all_api_cache', [
      { cache_key: '/api/v2/saved/items/s1', body_json: JSON.stringify({ id: 's1', content: 'stored' }), updated_at_ms: 5 },
      { cache_key: '/api/v2/saved/items/s2', body_json: JSON.stringify({ id: 's2' }), updated_at_ms: 6 },
      { cache_key: '/api/v2/trails', body_json: '[]', updated_at_ms: 7 },
      { cache_key: '/api/v2/notebooks', body_json: '[]' },
    ]);
    const first = loadDesktopSqliteCacheIntoMemory();
    expect(loadDesktopSqliteCacheIntoMemory()).toBe(first);
    await first;
    expect(desktop.callsOf('desktop_get_all_api_cache')).toEqual([{ limit: 2000, userId: 'u1' }]);
    expect(desktop.callsOf('desktop_list_library_items')).toEqual([{ spaceId: null, limit: 1500, userId: 'u1' }]);
    expect(peekDesktopHotItem('a')).toMatchObject({ title: 'apple' });
    expect(peekDesktopHotItem('s1')).toBeDefined();
    expect(getDesktopApiCache('/api/v2/saved/items/s2')).toBeUndefined();
    expect(getDesktopApiCache('/api/v2/trails')).toEqual({ bodyJson: '[]', updatedAtMs: 7 });
    expect(getDesktopApiCache('/api/v2/notebooks')?.updatedAtMs).toBe(Date.now());
    // A full invalidation lets it run again.
    invalidateDesktopHotCache();
    await loadDesktopSqliteCacheIntoMemory();
    expect(desktop.callsOf('desktop_get_all_api_cache')).toHaveLength(2);
  });

  it("signed out, the preload reads nothing of the store's: what it keeps is a person's", async () => {
    desktop.on('desktop_get_all_api_cache', [
      { cache_key: '/api/v2/saved/items?limit=50&offset=0', body_json: JSON.stringify({ items: [{ id: 'x' }], total: 1 }), updated_at_ms: 5 },
    ]);
    await loadDesktopSqliteCacheIntoMemory();
    expect(desktop.callsOf('desktop_get_all_api_cache')).toEqual([]);
    expect(desktop.callsOf('desktop_list_library_items')).toEqual([]);
    expect(getDesktopApiCache('/api/v2/saved/items?limit=50&offset=0')).toBeUndefined();
  });

  it('a failing store read does not fail the preload', async () => {
    held.session = sessionFor('u1', 'tok');
    desktop.reject('desktop_get_all_api_cache', 'disk full');
    await expect(loadDesktopSqliteCacheIntoMemory()).resolves.toBeUndefined();
    expect(peekDesktopHotItem('a')).toBeDefined();
  });

  it('prewarms the surfaces it does not hold, three at a time', async () => {
    setDesktopApiCache('/api/v2/trails', '[]', false);
    let open = 0;
    let most = 0;
    const api = new FakeApi()
      .on('GET', /\/api\//, async () => {
        most = Math.max(most, ++open);
        await new Promise((resolve) => setTimeout(resolve, 1));
        open -= 1;
        return json({});
      })
      .install();
    await prewarmAllDesktopSurfaces();
    const asked = api.requests.map((request) => request.url.replace('https://api.example.test', ''));
    expect(asked).toEqual(PREWARM_PATHS.filter((path) => path !== '/api/v2/trails'));
    expect(most).toBe(3);
    await prewarmAllDesktopSurfaces();
    expect(api.requests).toHaveLength(13);
  });
});
