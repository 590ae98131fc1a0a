// The saved-items list and item reads on the desktop: memory first, then the
// cached answer, then the local mirror, then the service, refreshing in the
// background; offline the mirror answers what it can.
import {
  cacheDesktopHotList,
  hasValue,
  isCompleteDesktopHotItem,
  isDesktopRuntime,
  peekDesktopHotItem,
  peekDesktopHotList,
  type SavedItem,
} from '../desktopRuntime';
import { cacheDesktopHotItem, getDesktopApiCache, itemRefreshTimes, listRefreshTimes, SAVED_ITEM_PREFIX } from './apiCache';
import { ensureSameSignIn, isCurrentSignIn, SignInChangedError, signInTicket, type SignInTicket } from './signInGeneration';
import { getDesktopLocalItem, listDesktopLocalItems, listDesktopLocalPage, searchDesktopLocalItems } from './sync';

export const REFRESH_THROTTLE_MS = 15000;
export const LOCAL_SEARCH_LIMIT = 200;
export const LOCAL_LIST_LIMIT = 500;

export interface SavedItemsQuery {
  search?: string;
  spaceId?: string | null;
  collection_id?: unknown;
  uncategorized?: unknown;
  tags?: unknown;
  content_filter?: unknown;
  source_type?: string;
  unread?: unknown;
  starred?: unknown;
  audio?: string;
  sort?: string;
  order?: string;
  offset?: number | string;
  limit?: number | string;
  [key: string]: unknown;
}

export interface SavedItemsPage {
  items: SavedItem[];
  total: number;
  has_more: boolean;
}

export type SavedItemsFetcher = () => Promise<SavedItemsPage>;
export type SavedItemFetcher = () => Promise<SavedItem>;

function asPage(list: { items: SavedItem[]; total: number; has_more: boolean }): SavedItemsPage {
  return { items: list.items, total: list.total, has_more: list.has_more };
}

// `generation`: the sign-in the fetch was started under; a list or item that
// arrives after a change is the previous person's and is not kept.
function keepFetchedList(key: string, page: SavedItemsPage, generation: SignInTicket): void {
  if (!isCurrentSignIn(generation)) return;
  cacheDesktopHotList(key, page);
  for (const item of page.items ?? []) if (isCompleteDesktopHotItem(item)) cacheDesktopHotItem(item, false);
}

function refreshListInBackground(key: string, fetcher: SavedItemsFetcher): void {
  const last = listRefreshTimes.get(key);
  if (last !== undefined && Date.now() - last < REFRESH_THROTTLE_MS) return;
  listRefreshTimes.set(key, Date.now());
  const generation = signInTicket();
  fetcher().then(
    (page) => keepFetchedList(key, page, generation),
    () => undefined,
  );
}

const SAVED_LIST_PATH = '/api/v2/saved/items';

function cachedListAnswer(queryText: string): SavedItemsPage | null {
  const entry = getDesktopApiCache(SAVED_LIST_PATH + (queryText ? '?' + queryText : ''));
  if (!entry) return null;
  try {
    const body = JSON.parse(entry.bodyJson) as Partial<SavedItemsPage> | null;
    if (!body || !Array.isArray(body.items)) return null;
    return {
      items: body.items,
      total: typeof body.total === 'number' ? body.total : body.items.length,
      has_more: body.has_more === true,
    };
  } catch {
    return null;
  }
}

// The response cache took a newer answer for a list that is held (the fetch
// wrapper revalidated its copy in the background): the held list becomes
// that answer, so a list on screen shows it. A list read's own background
// refresh may have been answered with the older copy.
export function followCachedList(key: string): void {
  let queryText: string;
  if (key === SAVED_LIST_PATH) queryText = '';
  else if (key.startsWith(SAVED_LIST_PATH + '?')) queryText = key.slice(SAVED_LIST_PATH.length + 1);
  else return;
  if (!peekDesktopHotList(queryText)) return;
  const page = cachedListAnswer(queryText);
  if (page) cacheDesktopHotList(queryText, page);
}

function given(value: unknown): boolean {
  if (Array.isArray(value)) return value.length > 0;
  return hasValue(value) && value !== false;
}

function isPlainLibraryQuery(query: SavedItemsQuery): boolean {
  return !given(query.collection_id) && !given(query.uncategorized) && !given(query.tags) && !given(query.content_filter);
}

// What the mirror answered: the page asked for (null outside the shell), or
// a failure (a command that failed or did not answer in time). One sent
// under an earlier sign-in rejects with a SignInChangedError.
// `rows`: how many the copy held for the read, before any filter here.
type LocalRead = { page: SavedItemsPage | null; rows: number } | { failed: unknown };

// A query the store can page itself: the newest first, in one space or all.
// The others (a filter or another order) are answered from the newest
// LOCAL_LIST_LIMIT items, filtered here.
function storePaged(query: SavedItemsQuery): boolean {
  return (
    !given(query.source_type) &&
    !given(query.unread) &&
    !given(query.starred) &&
    !given(query.audio) &&
    !given(query.sort)
  );
}

async function localSource(query: SavedItemsQuery): Promise<LocalRead> {
  try {
    if (query.search) {
      const found = await searchDesktopLocalItems(query.search, LOCAL_SEARCH_LIMIT);
      return { page: found ? filterLocalItems(found, query) : null, rows: found?.length ?? 0 };
    }
    if (storePaged(query)) {
      const offset = Math.max(0, count(query.offset, 0));
      const limit = Math.max(1, count(query.limit, 50));
      const stored = await listDesktopLocalPage({ spaceId: query.spaceId ?? null, offset, limit });
      if (!stored) return { page: null, rows: 0 };
      return {
        page: { items: stored.items, total: stored.total, has_more: offset + stored.items.length < stored.total },
        rows: stored.total,
      };
    }
    const listed = await listDesktopLocalItems({ spaceId: query.spaceId ?? null, limit: LOCAL_LIST_LIMIT });
    return { page: listed ? filterLocalItems(listed, query) : null, rows: listed?.length ?? 0 };
  } catch (error) {
    if (error instanceof SignInChangedError) throw error;
    return { failed: error };
  }
}

// The service could not be asked and the copy on this computer did not
// answer either; `serviceError` is the service request's failure.
export class OfflineCopyError extends Error {
  constructor(
    readonly serviceError: unknown,
    readonly copyError: unknown,
  ) {
    super(serviceError instanceof Error ? serviceError.message : 'The Library could not be read.');
    this.name = 'OfflineCopyError';
  }
}

function savedTime(item: SavedItem): number {
  const at = Date.parse(String(item.saved_at ?? ''));
  return Number.isNaN(at) ? 0 : at;
}

function count(value: unknown, fallback: number): number {
  const number = Number(value);
  return value === undefined || value === null || value === '' || !Number.isFinite(number) ? fallback : number;
}

export function filterLocalItems(items: SavedItem[], query: SavedItemsQuery): SavedItemsPage {
  let kept = items.filter((item) => {
    if (given(query.spaceId) && item.space_id !== query.spaceId) return false;
    if (given(query.source_type) && item.source_type !== query.source_type) return false;
    if (given(query.unread) && item.is_read) return false;
    if (given(query.starred) && !item.is_starred) return false;
    if (query.audio === 'ready' && item.audio_status !== 'ready') return false;
    if (query.audio === 'none' && item.audio_status === 'ready') return false;
    return true;
  });
  if (given(query.sort)) {
    const direction = query.order === 'asc' ? 1 : -1;
    const compare =
      query.sort === 'title'
        ? (a: SavedItem, b: SavedItem) => String(a.title ?? '').localeCompare(String(b.title ?? ''))
        : (a: SavedItem, b: SavedItem) => savedTime(a) - savedTime(b);
    kept = [...kept].sort((a, b) => direction * compare(a, b));
  }
  const offset = Math.max(0, count(query.offset, 0));
  const limit = Math.max(1, count(query.limit, 50));
  const slice = kept.slice(offset, offset + limit);
  return { items: slice, total: kept.length, has_more: offset + slice.length < kept.length };
}

// Rejects with a SignInChangedError when the sign-in changed before an
// answer came: that answer is the previous person's, and is neither kept nor
// given back.
export async function desktopGetItems(
  query: SavedItemsQuery,
  queryText: string,
  fetcher: SavedItemsFetcher,
): Promise<SavedItemsPage> {
  if (!isDesktopRuntime()) return fetcher();
  const hot = peekDesktopHotList(queryText);
  if (hot) {
    refreshListInBackground(queryText, fetcher);
    return asPage(hot);
  }
  const cached = cachedListAnswer(queryText);
  if (cached) {
    cacheDesktopHotList(queryText, cached);
    refreshListInBackground(queryText, fetcher);
    return cached;
  }
  const generation = signInTicket();
  let local: LocalRead | undefined;
  if (isPlainLibraryQuery(query)) {
    local = await localSource(query);
    if ('page' in local && local.page && local.rows > 0) {
      const page = local.page;
      cacheDesktopHotList(queryText, page);
      refreshListInBackground(queryText, fetcher);
      return page;
    }
  }
  let page: SavedItemsPage;
  try {
    page = await fetcher();
  } catch (error) {
    ensureSameSignIn(generation);
    if (local === undefined) local = await localSource(query);
    if ('failed' in local) throw new OfflineCopyError(error, local.failed);
    if (local.page) return local.page;
    throw error;
  }
  ensureSameSignIn(generation);
  keepFetchedList(queryText, page, generation);
  return page;
}

async function defaultItemFetcher(id: string): Promise<SavedItem> {
  const response = await fetch(SAVED_ITEM_PREFIX + encodeURIComponent(id), { credentials: 'include' });
  if (!response.ok) throw new Error('Failed to fetch item (' + response.status + ')');
  return (await response.json()) as SavedItem;
}

function isStillProcessing(item: SavedItem): boolean {
  return (
    item.marks_status === 'processing' ||
    item.visual_map_status === 'processing' ||
    item.extraction_status === 'pending' ||
    item.extraction_status === 'extracting'
  );
}

function refreshItemWhileProcessing(id: string, item: SavedItem, fetcher: SavedItemFetcher): void {
  if (!isStillProcessing(item)) return;
  const last = itemRefreshTimes.get(id);
  if (last !== undefined && Date.now() - last < REFRESH_THROTTLE_MS) return;
  itemRefreshTimes.set(id, Date.now());
  const generation = signInTicket();
  fetcher().then(
    (fresh) => {
      if (isCurrentSignIn(generation)) cacheDesktopHotItem(fresh, false);
    },
    () => undefined,
  );
}

// Rejects with a SignInChangedError as `desktopGetItems` does.
export async function desktopGetItem(id: string, fetcher?: SavedItemFetcher): Promise<SavedItem> {
  const fetchItem = fetcher ?? (() => defaultItemFetcher(id));
  if (!isDesktopRuntime()) return fetchItem();
  const hot = peekDesktopHotItem(id);
  if (hot) {
    refreshItemWhileProcessing(id, hot, fetchItem);
    return hot;
  }
  const generation = signInTicket();
  let local: SavedItem | null = null;
  try {
    local = await getDesktopLocalItem(id);
  } catch (error) {
    if (error instanceof SignInChangedError) throw error;
    local = null;
  }
  if (local && isCompleteDesktopHotItem(local)) {
    cacheDesktopHotItem(local, false);
    refreshItemWhileProcessing(id, local, fetchItem);
    return local;
  }
  try {
    const item = await fetchItem();
    ensureSameSignIn(generation);
    cacheDesktopHotItem(item);
    return item;
  } catch (error) {
    ensureSameSignIn(generation);
    if (local && (hasValue(local.content) || hasValue(local.transcript))) return local;
    throw error;
  }
}
