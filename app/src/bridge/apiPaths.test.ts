import { describe, expect, it } from 'vitest';
import {
  invalidationForWrite,
  isCacheableApiPath,
  isProcessingBody,
  itemIdFromCachePath,
  itemIdFromWritePath,
  passesUpgradeBlock,
  splitCacheKey,
  writeInvalidates,
} from './apiPaths';

const SHARED = ['/api/v2/library', '/api/v2/marks', '/api/v2/storage', '/api/v2/today'];

// key: the GET key (path and query); the write columns are for a POST to its path.
const table: {
  key: string;
  cacheable: boolean;
  item: string | null;
  writeItem?: string | null;
  invalidates?: boolean;
  drops: string[];
  progress?: 'is_read' | 'is_starred' | 'none';
  savedList?: boolean;
  hotLists?: boolean;
  hotItem?: 'none' | 'all' | string;
}[] = [
  { key: '/api/v2/saved/items/abc', cacheable: true, item: 'abc', writeItem: 'abc', drops: [...SHARED, '/api/v2/saved/items/abc'], savedList: true, hotItem: 'abc' },
  { key: '/api/v2/saved/items/a%20b?omit=annotations', cacheable: true, item: 'a b', writeItem: 'a b', drops: [...SHARED, '/api/v2/saved/items/a b'], savedList: true, hotItem: 'a b' },
  { key: '/api/v2/saved/items/abc?omit=annotations, marks', cacheable: true, item: null, writeItem: 'abc', drops: [...SHARED, '/api/v2/saved/items/abc'], savedList: true, hotItem: 'abc' },
  { key: '/api/v2/saved/items/abc?omit=content', cacheable: true, item: null, writeItem: 'abc', drops: [...SHARED, '/api/v2/saved/items/abc'], savedList: true, hotItem: 'abc' },
  { key: '/api/v2/saved/items/abc?chapter=2', cacheable: true, item: null, writeItem: 'abc', drops: [...SHARED, '/api/v2/saved/items/abc'], savedList: true, hotItem: 'abc' },
  { key: '/api/v2/saved/items/abc/notes', cacheable: true, item: null, writeItem: 'abc', drops: [...SHARED, '/api/v2/saved/items/abc'], savedList: true, hotItem: 'abc' },
  { key: '/api/v2/saved/items/stats', cacheable: true, item: null, writeItem: null, drops: [...SHARED, '/api/v2/saved'], hotLists: true, hotItem: 'all' },
  { key: '/api/v2/saved/items/bulk-delete', cacheable: true, item: null, writeItem: null, drops: [...SHARED, '/api/v2/saved'], hotLists: true, hotItem: 'all' },
  { key: '/api/v2/saved/items?limit=50&offset=0', cacheable: true, item: null, writeItem: null, drops: [...SHARED, '/api/v2/saved'], hotLists: true, hotItem: 'all' },
  { key: '/api/v2/saved/items/abc/read', cacheable: true, item: null, writeItem: 'abc', drops: [], progress: 'is_read' },
  { key: '/api/v2/saved/items/abc/star', cacheable: true, item: null, writeItem: 'abc', drops: [], progress: 'is_starred' },
  { key: '/api/v2/library/x/read-progress', cacheable: true, item: null, drops: [], progress: 'none' },
  { key: '/api/v2/marks/m1', cacheable: true, item: null, drops: [...SHARED, '/api/v2/saved'], hotLists: true, hotItem: 'all' },
  { key: '/api/feeds/42', cacheable: true, item: null, drops: ['/api/feeds', '/api/v2/inbox', '/api/v2/today'] },
  { key: '/api/v2/subscriptions', cacheable: true, item: null, drops: ['/api/feeds', '/api/v2/inbox', '/api/v2/today'] },
  { key: '/api/v2/courses/c', cacheable: true, item: null, drops: ['/api/learn', '/api/v2/courses', '/api/v2/today'] },
  { key: '/api/v2/notebooks/n', cacheable: true, item: null, drops: ['/api/v2/notebooks', '/api/v2/today'] },
  { key: '/api/v2/concepts', cacheable: true, item: null, drops: ['/api/v2/connections', '/api/v2/concepts', '/api/v2/synthesis'] },
  { key: '/api/v2/spaces/s', cacheable: true, item: null, drops: ['/api/spaces', '/api/v2/spaces', '/api/v2/saved', '/api/v2/today'], hotLists: true },
  { key: '/api/v2/widgets/w/parts', cacheable: true, item: null, drops: ['/api/v2/widgets'] },
  { key: '/api/usage', cacheable: true, item: null, drops: ['/api/usage'] },
  { key: '/api/user', cacheable: true, item: null, drops: ['/api/user'] },
  { key: '/api/user/reader-tabs', cacheable: false, item: null, drops: ['/api/user/reader-tabs'] },
  { key: '/api/auth/desktop-config', cacheable: false, item: null, drops: ['/api/auth/desktop-config'] },
  { key: '/api/v2/changes?limit=200', cacheable: false, item: null, drops: ['/api/v2/changes'] },
  { key: '/api/tts/voices', cacheable: false, item: null, drops: ['/api/tts/voices'] },
  { key: '/api/telemetry/events', cacheable: false, item: null, invalidates: false, drops: ['/api/telemetry/events'] },
  { key: '/api/v2/saved/views/query', cacheable: true, item: null, invalidates: false, drops: [...SHARED, '/api/v2/saved'], hotLists: true, hotItem: 'all' },
  { key: '/api/v2/first-session/step', cacheable: true, item: null, invalidates: false, drops: ['/api/v2/first-session'] },
  { key: '/api', cacheable: false, item: null, drops: ['/api'] },
];

describe('path rules', () => {
  it.each(table)('$key', ({ key, cacheable, item, writeItem, invalidates, drops, progress, savedList, hotLists, hotItem }) => {
    const { path } = splitCacheKey(key);
    expect(isCacheableApiPath(path)).toBe(cacheable);
    expect(itemIdFromCachePath(key)).toBe(item);
    if (writeItem !== undefined) expect(itemIdFromWritePath(path)).toBe(writeItem);
    expect(writeInvalidates('POST', path)).toBe(invalidates ?? true);
    const plan = invalidationForWrite(path);
    expect(plan.prefixes).toEqual(drops);
    expect(plan.progress).toBe(progress !== undefined);
    if (progress !== undefined) expect(plan.progressFlag).toBe(progress === 'none' ? null : progress);
    expect(plan.savedList).toBe(savedList ?? false);
    expect(plan.clearHotLists).toBe(hotLists ?? false);
    const expectedHot = hotItem ?? 'none';
    expect(plan.hotItem.kind === 'one' ? plan.hotItem.id : plan.hotItem.kind).toBe(expectedHot);
  });

  it('never invalidates on reads', () => {
    expect(writeInvalidates('GET', '/api/v2/saved/items/a')).toBe(false);
    expect(writeInvalidates('HEAD', '/api/v2/saved/items/a')).toBe(false);
    expect(writeInvalidates('DELETE', '/api/v2/saved/items/a')).toBe(true);
  });

  it.each([
    ['{"status":"processing"}', true],
    ['{"id":"a","marks_status":"processing"}', true],
    ['{"extraction_status":"pending"}', true],
    ['{"status": "processing"}', false],
    ['{"marks_status":"ready"}', false],
  ])('processing body %s', (body, processing) => expect(isProcessingBody(body)).toBe(processing));

  it.each([
    ['/api/v2/desktop/releases/latest.json', true],
    ['/api/auth/desktop-config', true],
    ['/api/v2/saved/items', false],
    ['/api/authx', false],
  ])('upgrade block passes %s: %s', (path, passes) => expect(passesUpgradeBlock(path)).toBe(passes));
});
