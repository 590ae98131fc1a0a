// The response cache (API answers by path and query), its persistence to the
// native API cache, the hot-item writes and every invalidation.
import {
  clearDesktopHotLists,
  desktopHotItemCache,
  holdDesktopHotItem,
  isCompleteDesktopHotItem,
  isDesktopRuntime,
  hasValue,
  type SavedItem,
} from '../desktopRuntime';
import { invokeDesktopCommand } from './commands';
import { getDesktopAuthSession } from './session';
import { onSignInChange, signInTicket, type SignInTicket } from './signInGeneration';

export interface DesktopApiCacheEntry {
  bodyJson: string;
  updatedAtMs: number;
}

export const DESKTOP_API_CACHE_LIMIT = 2500;
export const SAVED_ITEM_PREFIX = '/api/v2/saved/items/';

const responses = new Map<string, DesktopApiCacheEntry>();

// Background refresh times of lists (by query text) and items (by id).
export const listRefreshTimes = new Map<string, number>();
export const itemRefreshTimes = new Map<string, number>();

// Once-per-page warm-up work; a full invalidation lets it run again.
export const warmState: { preload: Promise<void> | null; prewarm: Promise<void> | null } = {
  preload: null,
  prewarm: null,
};

// Native cache writes are never awaited; their failures only cost a copy.
function fireAndForget(name: string, args: Record<string, unknown>, under?: SignInTicket): Promise<void> {
  return invokeDesktopCommand(name, args, { under }).then(
    () => undefined,
    () => undefined,
  );
}

export function getDesktopApiCache(key: string): DesktopApiCacheEntry | undefined {
  return responses.get(key);
}

// `under`: the sign-in the answer was brought under. The native copy is
// kept for the person signed in then, and not at all once the sign-in
// changed (the native side refuses it).
export function setDesktopApiCache(key: string, body: string, persist = true, under?: SignInTicket): void {
  if (!isDesktopRuntime() || !key || !body) return;
  const before = responses.get(key);
  const updatedAtMs = Date.now();
  responses.set(key, { bodyJson: body, updatedAtMs });
  while (responses.size > DESKTOP_API_CACHE_LIMIT) {
    responses.delete(responses.keys().next().value as string);
  }
  if (persist && before?.bodyJson !== body) {
    const userId = getDesktopAuthSession()?.user_id;
    void fireAndForget('desktop_put_api_cache', { cacheKey: key, bodyJson: body, updatedAtMs, ...(userId ? { userId } : {}) }, under);
  }
}

// Boot preload only: keeps the stored time and ignores the bound.
export function holdDesktopApiCacheEntry(key: string, entry: DesktopApiCacheEntry): void {
  if (!responses.has(key)) responses.set(key, entry);
}

function dropHeldPrefix(prefix: string): void {
  for (const key of [...responses.keys()]) if (key.startsWith(prefix)) responses.delete(key);
}

// The native copies of the person signed in, under the sign-in now (one
// that changed before the delete arrives deletes nothing).
function deleteNativePrefix(prefix: string, under: SignInTicket | null = signInTicket()): Promise<void> {
  const userId = getDesktopAuthSession()?.user_id;
  return fireAndForget('desktop_delete_api_cache_prefix', { prefix, ...(userId ? { userId } : {}) }, under ?? undefined);
}

// Resolves when the native side is done; never rejects.
export function invalidateDesktopApiCachePrefix(prefix: string): Promise<void> {
  dropHeldPrefix(prefix);
  if (!isDesktopRuntime()) return Promise.resolve();
  return deleteNativePrefix(prefix);
}

const SAVED_LIST_KEYS = [
  '/api/v2/saved/items?',
  '/api/v2/saved/stats',
  '/api/v2/saved/count',
  '/api/v2/saved/collections',
  '/api/v2/saved/tags',
];

// A list dropped from memory loses its refresh time too, so the list read
// that follows asks the service at once instead of waiting out the throttle
// with what the mirror holds (which may not have a just-saved item yet).
export function clearHotLists(): void {
  listRefreshTimes.clear();
  clearDesktopHotLists();
}

export function invalidateSavedLists(): void {
  clearHotLists();
  for (const key of [...responses.keys()]) {
    if (key === '/api/v2/saved/items' || SAVED_LIST_KEYS.some((prefix) => key.startsWith(prefix))) {
      responses.delete(key);
    }
  }
  if (!isDesktopRuntime()) return;
  void deleteNativePrefix('/api/v2/saved/items?');
  void deleteNativePrefix('/api/v2/saved/stats');
}

export function invalidateDesktopHotCache(itemId?: string): void {
  if (itemId) {
    invalidateSavedLists();
    for (const prefix of [SAVED_ITEM_PREFIX + itemId, '/api/v2/marks', '/api/v2/today']) {
      void invalidateDesktopApiCachePrefix(prefix);
    }
    desktopHotItemCache.delete(itemId);
    itemRefreshTimes.delete(itemId);
    return;
  }
  for (const prefix of ['/api/v2/saved', '/api/v2/marks', '/api/v2/today']) {
    void invalidateDesktopApiCachePrefix(prefix);
  }
  forgetHeldAnswers();
}

// Everything held in memory goes, and the warm-up may run again.
function forgetHeldAnswers(): void {
  clearHotLists();
  desktopHotItemCache.clear();
  responses.clear();
  itemRefreshTimes.clear();
  warmState.preload = null;
  warmState.prewarm = null;
}

const KEPT_COMPREHENSION_FORMS = new Set(['article', 'podcast', 'wait', 'skip']);

function normalizeHotItem(item: SavedItem, hasText: boolean): SavedItem {
  const normalized: SavedItem = { ...item };
  if (!KEPT_COMPREHENSION_FORMS.has(item.comprehension_form as string)) {
    if (hasValue(item.transcript_data)) normalized.comprehension_form = 'podcast';
    else if (hasValue(item.content) && !hasValue(item.transcript)) normalized.comprehension_form = 'article';
  }
  if (hasText && !hasValue(item.extraction_status)) normalized.extraction_status = 'extracted';
  return normalized;
}

function lengthOf(value: unknown): number {
  return typeof value === 'string' || Array.isArray(value) ? value.length : 0;
}

const COMPARED_FIELDS = [
  'updated_at',
  'marks_status',
  'visual_map_status',
  'is_read',
  'is_starred',
  'read_progress_pct',
  'notes',
  'summary',
];

function sameAsHot(item: SavedItem, hot: SavedItem | undefined): boolean {
  if (!hot) return false;
  if (COMPARED_FIELDS.some((field) => hot[field] !== item[field])) return false;
  return lengthOf(hot.content) === lengthOf(item.content) && lengthOf(hot.marks) === lengthOf(item.marks);
}

function orNull(value: unknown): unknown {
  return value === undefined ? null : value;
}

function asJsonText(value: unknown): string | null {
  return value === undefined || value === null ? null : JSON.stringify(value);
}

// The fields whose stored value the mirror's upsert replaces with whatever
// the row brings (the others keep the stored value when the row brings
// null). An answer must carry each of them, or writing it would put a made-up
// value in place of the stored one: an unkept item marked kept, audio that
// reads as none. The first four may be null.
const NULLABLE_REPLACED_FIELDS = ['author', 'excerpt', 'space_id', 'notes'];
const REPLACED_FIELDS = [
  'source_type',
  'url',
  'guid',
  'title',
  'custody_state',
  'processing_depth',
  'visual_map_status',
  'marks_status',
  'audio_status',
  'is_read',
  'is_starred',
  'saved_at',
  'updated_at',
];

export function carriesMirrorRow(item: SavedItem): boolean {
  return (
    NULLABLE_REPLACED_FIELDS.every((field) => item[field] !== undefined) &&
    REPLACED_FIELDS.every((field) => item[field] !== undefined && item[field] !== null)
  );
}

// The mirror row of one saved item, as the single-item write stores it; only
// for an item that `carriesMirrorRow`.
export function mirrorRowOfSavedItem(item: SavedItem & { id: string }, userId: string): Record<string, unknown> {
  return {
    id: item.id,
    user_id: userId,
    source_type: item.source_type,
    url: item.url,
    guid: item.guid,
    title: item.title,
    author: item.author,
    excerpt: item.excerpt,
    content: orNull(item.content),
    summary: orNull(item.summary),
    transcript: orNull(item.transcript),
    notes: item.notes,
    space_id: item.space_id,
    read_progress_pct: orNull(item.read_progress_pct),
    custody_state: item.custody_state,
    processing_depth: item.processing_depth,
    visual_map: asJsonText(item.visual_map),
    visual_map_status: item.visual_map_status,
    marks_json: asJsonText(item.marks),
    marks_status: item.marks_status,
    audio_status: item.audio_status,
    is_read: Boolean(item.is_read),
    is_starred: Boolean(item.is_starred),
    saved_at: item.saved_at,
    updated_at: item.updated_at,
  };
}

// The response-cache keys that `cacheDesktopHotItem` writes for a complete
// item: its normalised JSON is what they hold, so a raw answer never goes
// under them (a raw text compared with a normalised one always differs).
export function hotItemCacheKeys(id: string): string[] {
  return [SAVED_ITEM_PREFIX + id, SAVED_ITEM_PREFIX + id + '?omit=annotations'];
}

export function cacheDesktopHotItem(item: SavedItem, persist = true, under?: SignInTicket): void {
  if (!isDesktopRuntime() || typeof item?.id !== 'string' || item.id === '') return;
  const id = item.id;
  const hasText = hasValue(item.content) || hasValue(item.transcript) || hasValue(item.transcript_data);
  const normalized = normalizeHotItem(item, hasText) as SavedItem & { id: string };
  const unchanged = sameAsHot(normalized, desktopHotItemCache.get(id));
  if (isCompleteDesktopHotItem(normalized)) {
    holdDesktopHotItem(normalized);
    const body = JSON.stringify(normalized);
    const [full, withoutAnnotations] = hotItemCacheKeys(id);
    setDesktopApiCache(full, body, persist && !unchanged, under);
    setDesktopApiCache(withoutAnnotations, body, false);
  }
  if (!persist || !hasText || unchanged || !carriesMirrorRow(normalized)) return;
  const now = new Date();
  const userId = getDesktopAuthSession()?.user_id || (item.user_id as string | undefined) || 'local-user';
  void fireAndForget(
    'desktop_apply_changes_and_hydrate',
    {
      page: {
        events: [{ seq: now.getTime(), event_type: 'item.updated', item_id: id, timestamp: now.toISOString() }],
        cursor: null,
        cursor_expired: false,
        oldest_retained_seq: null,
      },
      hydratedItems: [mirrorRowOfSavedItem(normalized, userId)],
      userId,
      // Fetched on its own, it may be older than what a sync stored since:
      // the native side keeps the newer version.
      itemRead: true,
    },
    under,
  );
}

// A change of user or a sign-out: nothing cached for the previous person
// stays, in memory or in the native cache.
// The previous person's native copies go at once (they are still the one
// held as this runs; their sign-out clears them natively too).
onSignInChange(() => {
  forgetHeldAnswers();
  if (isDesktopRuntime()) void deleteNativePrefix('/api/', null);
});
