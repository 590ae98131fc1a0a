// Keeps the Library mirror in step with the service: one changes-feed page
// per pass, the changed items fetched in batches, an inventory comparison
// that repairs what the feed missed, then the Markdown-folder pass. Also the
// offline reads of the mirror.
import {
  hasValue,
  holdDesktopHotItem,
  isCompleteDesktopHotItem,
  isDesktopRuntime,
  peekDesktopHotItem,
  type SavedItem,
} from '../desktopRuntime';
import { cacheDesktopHotItem, getDesktopApiCache, invalidateDesktopHotCache, SAVED_ITEM_PREFIX } from './apiCache';
import { invokeDesktopCommand } from './commands';
import { getDesktopAuthSession } from './session';
import { runMarkdownFolderPass } from './vault';
import { passState, type InventoryEntry } from './passState';

export { resetInventoryState, getInventorySnapshot, type InventoryEntry } from './passState';

export const FEED_ERROR = 'Could not reach your Library. Check your connection and try again.';
export const HYDRATE_ERROR = 'Could not update your Library on this computer. Check your connection and try again.';
export const INVENTORY_ERROR = 'Could not check your Library for changes. Check your connection and try again.';

export const FEED_PAGE_SIZE = 200;
export const HYDRATE_BATCH_SIZE = 100;

export interface DesktopSyncResult {
  upserted_count: number;
  deleted_count: number;
  committed_cursor: string | null;
  requires_full_reconcile: false;
  vault_error: string | null;
}

export interface ChangeEvent {
  seq: number;
  event_type: string;
  item_id: string;
  timestamp: string;
}

export interface ChangesFeedPage {
  events?: ChangeEvent[];
  cursor?: string | null;
  cursor_expired?: boolean;
  oldest_retained_seq?: number | null;
}

interface SyncCommitReport {
  upserted_count?: number;
  deleted_count?: number;
  committed_cursor?: string | null;
  requires_full_reconcile?: boolean;
}


// A mirror row as the native store answers it.
export interface LocalLibraryItem {
  id: string;
  user_id?: string;
  source_type?: string;
  url?: string;
  guid?: string;
  title?: string;
  author?: string | null;
  excerpt?: string | null;
  content?: string | null;
  summary?: string | null;
  transcript?: string | null;
  custody_state?: string;
  processing_depth?: string;
  space_id?: string | null;
  notes?: string | null;
  visual_map?: string | null;
  visual_map_status?: string;
  marks_json?: string | null;
  marks_status?: string;
  audio_status?: string;
  audio_path?: string | null;
  read_progress_pct?: number | null;
  is_read?: boolean;
  is_starred?: boolean;
  source_sha256?: string | null;
  saved_at?: string;
  updated_at?: string;
  fingerprint?: string | null;
}


function nowIso(): string {
  return new Date().toISOString();
}

// A network failure counts as a failed answer.
async function request(path: string, init: RequestInit = {}): Promise<Response | null> {
  try {
    return await fetch(path, { credentials: 'include', ...init });
  } catch {
    return null;
  }
}

function feedPath(cursor: string | null): string {
  const query = new URLSearchParams({ limit: String(FEED_PAGE_SIZE) });
  if (cursor !== null) query.set('cursor', cursor);
  return '/api/v2/changes?' + query.toString();
}

async function readJson<T>(response: Response, failure: string): Promise<T> {
  try {
    return (await response.json()) as T;
  } catch {
    throw new Error(failure);
  }
}

async function batchHydrate(ids: string[]): Promise<{ items: SavedItem[]; missing: string[] }> {
  const response = await request('/api/v2/changes/batch-hydrate', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ item_ids: ids }),
  });
  if (!response?.ok) throw new Error(HYDRATE_ERROR);
  const body = await readJson<{ items?: unknown; missing_ids?: unknown }>(response, HYDRATE_ERROR);
  return {
    items: Array.isArray(body?.items) ? (body.items as SavedItem[]) : [],
    missing: Array.isArray(body?.missing_ids) ? (body.missing_ids as string[]) : [],
  };
}

function applyChanges(page: ChangesFeedPage, hydratedItems: SavedItem[], userId: string | null, now: string) {
  return invokeDesktopCommand<SyncCommitReport>('desktop_apply_changes_and_hydrate', {
    page,
    hydratedItems,
    userId,
    nowIso: now,
  });
}

function chunks<T>(list: T[], size: number): T[][] {
  const out: T[][] = [];
  for (let start = 0; start < list.length; start += size) out.push(list.slice(start, start + size));
  return out;
}

export interface HydrationResult {
  items: SavedItem[];
  missing: string[];
  upserted: number;
  deleted: number;
}

export async function hydrateItemsById(
  ids: string[],
  fingerprints: ReadonlyMap<string, string | null | undefined>,
  userId: string | null,
): Promise<HydrationResult> {
  const result: HydrationResult = { items: [], missing: [], upserted: 0, deleted: 0 };
  for (const batch of chunks(ids, HYDRATE_BATCH_SIZE)) {
    const answer = await batchHydrate(batch);
    const items = answer.items.map((item) =>
      typeof item?.id === 'string' && fingerprints.has(item.id) ? { ...item, fingerprint: fingerprints.get(item.id) } : item,
    );
    const stamp = nowIso();
    const events: ChangeEvent[] = [
      ...items.map((item) => ({ event_type: 'item.updated', item_id: item.id as string })),
      ...answer.missing.map((id) => ({ event_type: 'item.deleted', item_id: id })),
    ].map((event, index) => ({ seq: index + 1, ...event, timestamp: stamp }));
    const report = await applyChanges(
      { events, cursor: null, cursor_expired: false, oldest_retained_seq: null },
      items,
      userId,
      stamp,
    );
    for (const item of items) cacheDesktopHotItem(item, false);
    for (const id of answer.missing) invalidateDesktopHotCache(id);
    result.items.push(...items);
    result.missing.push(...answer.missing);
    result.upserted += report?.upserted_count ?? items.length;
    result.deleted += report?.deleted_count ?? answer.missing.length;
  }
  return result;
}

export interface InventoryPassResult {
  upserted: number;
  deleted: number;
  pass: { hydrated: SavedItem[]; deleted: string[]; inventoryCompared: boolean };
}

export async function runInventoryPass(userId: string | null): Promise<InventoryPassResult> {
  const headers: Record<string, string> = {};
  if (passState.inventoryEtag !== null) headers['If-None-Match'] = passState.inventoryEtag;
  const response = await request('/api/v2/changes/inventory', { headers });
  if (response?.status === 304) {
    return { upserted: 0, deleted: 0, pass: { hydrated: [], deleted: [], inventoryCompared: false } };
  }
  if (!response?.ok) throw new Error(INVENTORY_ERROR);
  const body = await readJson<{ items?: unknown; etag?: unknown }>(response, INVENTORY_ERROR);
  const entries = (Array.isArray(body?.items) ? body.items : []) as InventoryEntry[];
  const mirror =
    (await invokeDesktopCommand<{ id: string; fingerprint: string | null }[]>('desktop_get_mirror_fingerprints', {
      userId,
    })) ?? [];
  const mirrored = new Map(mirror.map((row) => [row.id, row.fingerprint ?? null]));
  const listed = new Map(entries.map((entry) => [entry.id, entry]));
  const ids = [
    ...entries.filter((entry) => !mirrored.has(entry.id) || mirrored.get(entry.id) !== (entry.fingerprint ?? null)).map((entry) => entry.id),
    ...mirror.filter((row) => !listed.has(row.id)).map((row) => row.id),
  ];
  const hydration = await hydrateItemsById(ids, new Map(entries.map((entry) => [entry.id, entry.fingerprint])), userId);
  const etag = typeof body?.etag === 'string' && body.etag !== '' ? body.etag : response.headers.get('ETag');
  passState.inventoryEtag = etag || null;
  passState.inventorySnapshot = listed;
  return {
    upserted: hydration.upserted,
    deleted: hydration.deleted,
    pass: { hydrated: hydration.items, deleted: hydration.missing, inventoryCompared: true },
  };
}

async function readFeedPage(sent: string | null): Promise<{ page: ChangesFeedPage; sent: string | null }> {
  let response = await request(feedPath(sent));
  // A cursor the service no longer accepts is dropped for one plain read.
  if (response?.status === 400 && sent !== null) {
    sent = null;
    response = await request(feedPath(null));
  }
  if (!response?.ok) throw new Error(FEED_ERROR);
  const page = await readJson<ChangesFeedPage>(response, FEED_ERROR);
  if (page === null || typeof page !== 'object') throw new Error(FEED_ERROR);
  return { page, sent };
}

export async function syncDesktopChangesNow(cursor: string | null): Promise<DesktopSyncResult> {
  const userId = getDesktopAuthSession()?.user_id ?? null;
  const { page, sent } = await readFeedPage(cursor && !cursor.startsWith('seq:') ? cursor : null);
  let committed: string | null = sent;
  let upserted = 0;
  let deleted = 0;
  const hydrated: SavedItem[] = [];
  const deletedIds: string[] = [];
  const events = Array.isArray(page.events) ? page.events : [];
  if (page.cursor_expired === true) {
    const report = await applyChanges(page, [], userId, nowIso());
    committed = report?.committed_cursor ?? null;
  } else if (events.length > 0 || (page.cursor ?? null) !== sent) {
    const lastType = new Map<string, string>();
    for (const event of events) lastType.set(event.item_id, event.event_type);
    const toHydrate: string[] = [];
    for (const [id, type] of lastType) (type === 'item.deleted' ? deletedIds : toHydrate).push(id);
    for (const batch of chunks(toHydrate, HYDRATE_BATCH_SIZE)) {
      const answer = await batchHydrate(batch);
      for (const item of answer.items) {
        const known = typeof item?.id === 'string' ? passState.inventorySnapshot.get(item.id) : undefined;
        const kept = known ? { ...item, fingerprint: known.fingerprint } : item;
        cacheDesktopHotItem(kept, false);
        hydrated.push(kept);
      }
    }
    const report = await applyChanges(page, hydrated, userId, nowIso());
    committed = report?.committed_cursor ?? page.cursor ?? null;
    upserted += report?.upserted_count ?? hydrated.length;
    deleted += report?.deleted_count ?? deletedIds.length;
  }
  const inventory = await runInventoryPass(userId);
  upserted += inventory.upserted;
  deleted += inventory.deleted;
  const folderPass = {
    hydrated: [...hydrated, ...inventory.pass.hydrated],
    deleted: [...deletedIds, ...inventory.pass.deleted],
    inventoryCompared: inventory.pass.inventoryCompared,
  };
  const vaultError = await runMarkdownFolderPass(folderPass);
  return {
    upserted_count: upserted,
    deleted_count: deleted,
    committed_cursor: committed,
    requires_full_reconcile: false,
    vault_error: vaultError,
  };
}

// Offline reads of the mirror; null outside the shell.

function withSessionUser(args: Record<string, unknown>): Record<string, unknown> {
  const session = getDesktopAuthSession();
  return session ? { ...args, userId: session.user_id } : args;
}

function parseJsonText(text: unknown): { ok: true; value: unknown } | { ok: false } {
  if (typeof text !== 'string' || text.trim() === '') return { ok: false };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

const COPIED_KEYS = ['id', 'user_id', 'url', 'guid', 'title', 'is_read', 'is_starred'] as const;
const NULLABLE_KEYS = ['author', 'excerpt', 'content', 'summary', 'transcript', 'notes', 'audio_path'] as const;

export function mapLocalItemToSavedItem(row: LocalLibraryItem): SavedItem {
  const item: Record<string, unknown> = {};
  for (const key of COPIED_KEYS) if (row[key] !== undefined) item[key] = row[key];
  item.source_type = row.source_type || 'article';
  for (const key of NULLABLE_KEYS) if (row[key] !== undefined && row[key] !== null) item[key] = row[key];
  const hasContent = hasValue(row.content);
  const hasTranscript = hasValue(row.transcript);
  if (hasContent || hasTranscript) item.extraction_status = 'extracted';
  if (hasContent && !hasTranscript) item.comprehension_form = 'article';
  item.space_id = row.space_id ?? null;
  const visualMap = parseJsonText(row.visual_map);
  if (visualMap.ok) item.visual_map = visualMap.value;
  item.visual_map_status = row.visual_map_status || 'pending';
  item.marks_status = row.marks_status || 'pending';
  const marks = parseJsonText(row.marks_json);
  const list = marks.ok && Array.isArray(marks.value) ? marks.value : [];
  item.marks = list;
  item.annotations = list;
  item.audio_status = row.audio_status || 'none';
  item.playback_position_seconds = 0;
  item.word_count = 0;
  item.estimated_minutes = 0;
  item.playback_completed = false;
  item.read_progress_pct = row.read_progress_pct ?? null;
  if (row.saved_at !== undefined) {
    item.saved_at = row.saved_at;
    item.created_at = row.saved_at;
  }
  if (row.updated_at !== undefined) item.updated_at = row.updated_at;
  return item as SavedItem;
}

function cachedCompleteItem(key: string): (SavedItem & { id: string }) | null {
  const entry = getDesktopApiCache(key);
  if (!entry) return null;
  const parsed = parseJsonText(entry.bodyJson);
  return parsed.ok && isCompleteDesktopHotItem(parsed.value) ? parsed.value : null;
}

export async function getDesktopLocalItem(itemId: string): Promise<SavedItem | null> {
  if (!isDesktopRuntime()) return null;
  const hot = peekDesktopHotItem(itemId);
  if (hot) return hot;
  const cached = cachedCompleteItem(SAVED_ITEM_PREFIX + itemId) ?? cachedCompleteItem(SAVED_ITEM_PREFIX + itemId + '?omit=annotations');
  if (cached) {
    holdDesktopHotItem(cached);
    return cached;
  }
  const row = await invokeDesktopCommand<LocalLibraryItem | null>('desktop_get_library_item', withSessionUser({ itemId }));
  if (!row) return null;
  const item = mapLocalItemToSavedItem(row);
  if (isCompleteDesktopHotItem(item)) holdDesktopHotItem(item);
  return item;
}

export async function listDesktopLocalItems(
  options: { spaceId?: string | null; limit?: number } = {},
): Promise<SavedItem[] | null> {
  if (!isDesktopRuntime()) return null;
  const rows = await invokeDesktopCommand<LocalLibraryItem[]>(
    'desktop_list_library_items',
    withSessionUser({ spaceId: options.spaceId ?? null, limit: options.limit ?? 100 }),
  );
  return rows ? rows.map(mapLocalItemToSavedItem) : null;
}

export async function searchDesktopLocalItems(query: string, limit = 50): Promise<SavedItem[] | null> {
  if (!isDesktopRuntime()) return null;
  const rows = await invokeDesktopCommand<LocalLibraryItem[]>('desktop_search_library_items', withSessionUser({ query, limit }));
  return rows ? rows.map(mapLocalItemToSavedItem) : null;
}
