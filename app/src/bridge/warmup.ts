// Once-per-page warm-up: the boot preload of the native store into memory,
// and the prewarm of the main surfaces' first requests.
import { desktopHotItemCache, holdDesktopHotItem, isCompleteDesktopHotItem, isDesktopRuntime } from '../desktopRuntime';
import { getDesktopApiCache, holdDesktopApiCacheEntry, warmState } from './apiCache';
import { itemIdFromCachePath } from './apiPaths';
import { invokeDesktopCommand } from './commands';
import { installDesktopFetchAccelerator } from './install';
import { loadDesktopAuthSession } from './session';
import { isCurrentSignIn, signInTicket } from './signInGeneration';
import { mapLocalItemToSavedItem, type LocalLibraryItem } from './sync';
import { getDesktopUpdateStatus } from './updates';

export const PRELOAD_CACHE_LIMIT = 2000;
export const PRELOAD_ITEM_LIMIT = 1500;

interface StoredCacheEntry {
  cache_key?: string;
  body_json?: string;
  updated_at_ms?: number;
}

function settled<T>(result: PromiseSettledResult<T>): T | null {
  return result.status === 'fulfilled' ? result.value : null;
}

// What the store keeps of a person (the cached answers, the copy) is read
// only for the person signed in, once the session says who that is: the
// cache and the copy are kept per person, and nobody's are read while
// nobody is signed in.
async function preload(): Promise<void> {
  const updates = getDesktopUpdateStatus().catch(() => undefined);
  let session: Awaited<ReturnType<typeof loadDesktopAuthSession>> = null;
  try {
    session = await loadDesktopAuthSession();
  } catch {
    session = null;
  }
  if (!session) {
    await updates;
    return;
  }
  // Taken once the person is known: what is read is theirs only while this
  // sign-in lasts.
  const generation = signInTicket();
  const [entries, rows] = await Promise.allSettled([
    invokeDesktopCommand<StoredCacheEntry[]>(
      'desktop_get_all_api_cache',
      { limit: PRELOAD_CACHE_LIMIT, userId: session.user_id },
      { under: generation },
    ),
    invokeDesktopCommand<LocalLibraryItem[]>(
      'desktop_list_library_items',
      { spaceId: null, limit: PRELOAD_ITEM_LIMIT, userId: session.user_id },
      { under: generation },
    ),
    updates,
  ]);
  // Read for the person signed in when it began; after a change it is not theirs.
  if (!isCurrentSignIn(generation)) return;
  for (const row of settled(rows) ?? []) {
    if (typeof row?.id !== 'string') continue;
    const item = mapLocalItemToSavedItem(row);
    if (isCompleteDesktopHotItem(item) && !desktopHotItemCache.has(row.id)) holdDesktopHotItem(item, false);
  }
  for (const entry of settled(entries) ?? []) {
    const key = entry?.cache_key;
    const body = entry?.body_json;
    if (!key || !body) continue;
    const itemId = itemIdFromCachePath(key);
    if (itemId !== null) {
      let item: unknown;
      try {
        item = JSON.parse(body);
      } catch {
        continue;
      }
      if (!isCompleteDesktopHotItem(item)) continue;
      holdDesktopHotItem(item, false);
    }
    const updatedAtMs = typeof entry.updated_at_ms === 'number' ? entry.updated_at_ms : Date.now();
    holdDesktopApiCacheEntry(key, { bodyJson: body, updatedAtMs });
  }
}

// Never rejects: the page renders without it.
export function loadDesktopSqliteCacheIntoMemory(): Promise<void> {
  if (!isDesktopRuntime()) return Promise.resolve();
  if (!warmState.preload) warmState.preload = preload().catch(() => undefined);
  return warmState.preload;
}

export const PREWARM_PATHS = [
  '/api/v2/saved/items?limit=50&offset=0&custody=kept',
  '/api/v2/saved/items?limit=50&offset=0',
  '/api/v2/saved/stats?include_unscoped=true',
  '/api/v2/saved/collections',
  '/api/v2/saved/tags',
  '/api/v2/trails',
  '/api/v2/notebooks',
  '/api/feeds',
  '/api/feeds/stats',
  '/api/v2/connections/hub',
  '/api/learn/courses',
  '/api/learn/my-courses',
  '/api/usage/summary',
  '/api/v2/library/inbox',
];

const PREWARM_CONCURRENCY = 3;

async function prewarm(): Promise<void> {
  installDesktopFetchAccelerator();
  await loadDesktopSqliteCacheIntoMemory();
  const missing = PREWARM_PATHS.filter((path) => !getDesktopApiCache(path));
  for (let start = 0; start < missing.length; start += PREWARM_CONCURRENCY) {
    const group = missing.slice(start, start + PREWARM_CONCURRENCY);
    await Promise.allSettled(group.map((path) => fetch(path, { credentials: 'include' })));
  }
}

export function prewarmAllDesktopSurfaces(): Promise<void> {
  if (!isDesktopRuntime()) return Promise.resolve();
  if (!warmState.prewarm) warmState.prewarm = prewarm().catch(() => undefined);
  return warmState.prewarm;
}
