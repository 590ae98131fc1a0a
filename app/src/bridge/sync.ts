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
import {
  cacheDesktopHotItem,
  getDesktopApiCache,
  invalidateDesktopHotCache,
  invalidateSavedLists,
  SAVED_ITEM_PREFIX,
} from './apiCache';
import { failedStepText, invokeDesktopCommand, isNoAnswer, NATIVE_UNREADABLE } from './commands';
import { getDesktopAuthSession } from './session';
import { runMarkdownFolderPass } from './vault';
import { passState, type InventoryEntry } from './passState';
import { syncRequest } from './syncRequest';
import { ensureSameSignIn, SignInChangedError, signInTicket, type SignInTicket } from './signInGeneration';

export { resetInventoryState, forgetInventoryEtag, getInventorySnapshot, type InventoryEntry } from './passState';

export const FEED_ERROR = 'Could not reach your Library. Check your connection and try again.';
export const HYDRATE_ERROR = 'Could not update your Library on this computer. Check your connection and try again.';
export const INVENTORY_ERROR = 'Could not check your Library for changes. Check your connection and try again.';
// The feed read failed though the service answered (it, or the comparison
// after it): the connection is not what failed.
export const FEED_STEP = 'read the latest changes to your Library';
export const FEED_NEEDS_UPDATE = 'Update Corvenly to keep your Library on this computer up to date.';

export { SIGN_IN_CHANGED, SignInChangedError } from './signInGeneration';

// The steps of a pass on this computer, named where one fails.
export const UPDATE_LIBRARY_STEP = 'update your Library on this computer';
export const CHECK_LIBRARY_STEP = 'check your Library on this computer for changes';

export const FEED_PAGE_SIZE = 200;
export const HYDRATE_BATCH_SIZE = 100;

export interface DesktopSyncResult {
  upserted_count: number;
  deleted_count: number;
  committed_cursor: string | null;
  requires_full_reconcile: false;
  vault_error: string | null;
  // Why the pass did not bring every change (the rest of it still ran); the
  // next pass asks again.
  sync_error: string | null;
  // Events and items the native side could not read and left out.
  skipped_count: number;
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
  // Events and items the native side could not read and left out.
  skipped_count?: number;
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

function feedPath(cursor: string | null): string {
  const query = new URLSearchParams({ limit: String(FEED_PAGE_SIZE) });
  if (cursor !== null) query.set('cursor', cursor);
  return '/api/v2/changes?' + query.toString();
}

type HydratedItem = SavedItem & { id: string };

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object';
}

// An event as the native side reads one: the others are left out there,
// alone, so the page leaves them out of its own fold too (a deletion the
// mirror does not make is not a Markdown copy to remove).
function isReadableEvent(value: unknown): value is ChangeEvent {
  if (!isObject(value) || Array.isArray(value)) return false;
  const { seq, event_type, item_id, timestamp } = value;
  return (
    typeof seq === 'number' &&
    Number.isInteger(seq) &&
    seq >= 0 &&
    seq < 2 ** 64 &&
    typeof event_type === 'string' &&
    typeof item_id === 'string' &&
    typeof timestamp === 'string'
  );
}

// A page whose fields a step uses are of their kinds ("events" a list,
// "cursor" a text or null, "cursor_expired" true or false, each may be
// absent); the native side refuses any other.
function isReadablePage(body: Record<string, unknown>): boolean {
  if (Array.isArray(body)) return false;
  const { events, cursor, cursor_expired } = body;
  return (
    (events === undefined || Array.isArray(events)) &&
    (cursor === undefined || cursor === null || typeof cursor === 'string') &&
    (cursor_expired === undefined || typeof cursor_expired === 'boolean')
  );
}

// The last of each id's items: an answer that repeats an item brings it once.
function lastOfEach<T extends { id: string }>(items: T[]): T[] {
  const last = new Map<string, T>();
  for (const item of items) {
    last.delete(item.id);
    last.set(item.id, item);
  }
  return [...last.values()];
}

// `dropped`: asked-for ids the answer names neither as an item nor as
// missing. Their events are behind the cursor already, so only a later
// inventory comparison can ask for them again.
async function batchHydrate(ids: string[]): Promise<{ items: HydratedItem[]; missing: string[]; dropped: string[] }> {
  const answer = await syncRequest('/api/v2/changes/batch-hydrate', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ item_ids: ids }),
  });
  if (!answer?.ok || answer.body === undefined) throw new Error(HYDRATE_ERROR);
  const body = isObject(answer.body) ? answer.body : {};
  const items = (Array.isArray(body.items) ? body.items : []).filter(
    (item): item is HydratedItem => isObject(item) && typeof item.id === 'string' && item.id !== '',
  );
  const missing = (Array.isArray(body.missing_ids) ? body.missing_ids : []).filter(
    (id): id is string => typeof id === 'string',
  );
  const answered = new Set([...items.map((item) => item.id), ...missing]);
  return { items, missing, dropped: ids.filter((id) => !answered.has(id)) };
}

function applyChanges(
  page: ChangesFeedPage,
  hydratedItems: SavedItem[],
  userId: string | null,
  now: string,
  under: SignInTicket,
) {
  return invokeDesktopCommand<SyncCommitReport>(
    'desktop_apply_changes_and_hydrate',
    { page, hydratedItems, userId, nowIso: now },
    { under },
  );
}

// A list answered before the mirror took rows in or let them go may lack
// them or still hold them, in memory and in the native cache: the next read
// of a saved list goes to the mirror and the service again.
function afterMirrorWrite(written: number, removed: number): void {
  if (written > 0 || removed > 0) invalidateSavedLists();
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
  skipped: number;
  dropped: string[];
  // Why batches were left out, in order; their ids are in `dropped`.
  errors: string[];
}

// Lets a sign-in change through a step's own failure handling: the pass
// then belongs to nobody and ends.
function passOn(error: unknown): void {
  if (error instanceof SignInChangedError) throw error;
}

// `counted`: ids this pass has counted already; they are fetched and
// applied again but not counted twice. A batch that cannot be fetched or
// applied fails alone: its ids count as dropped, and the batches after it
// still go.
export async function hydrateItemsById(
  ids: string[],
  fingerprints: ReadonlyMap<string, string | null | undefined>,
  userId: string | null,
  counted: ReadonlySet<string> = new Set(),
  generation: SignInTicket = signInTicket(),
): Promise<HydrationResult> {
  const result: HydrationResult = { items: [], missing: [], upserted: 0, deleted: 0, skipped: 0, dropped: [], errors: [] };
  const batches = chunks(ids, HYDRATE_BATCH_SIZE);
  for (const [at, batch] of batches.entries()) {
    let answer: Awaited<ReturnType<typeof batchHydrate>>;
    try {
      answer = await batchHydrate(batch);
    } catch {
      result.errors.push(HYDRATE_ERROR);
      result.dropped.push(...batch);
      continue;
    }
    ensureSameSignIn(generation);
    // An id named both found and missing is missing: its deletion comes
    // last in the page, so the mirror and the Markdown copy both let it go.
    const missing = new Set(answer.missing);
    const items = lastOfEach(answer.items.filter((item) => !missing.has(item.id))).map((item) =>
      fingerprints.has(item.id) ? { ...item, fingerprint: fingerprints.get(item.id) } : item,
    );
    const stamp = nowIso();
    const events: ChangeEvent[] = [
      ...items.map((item) => ({ event_type: 'item.updated', item_id: item.id })),
      ...[...missing].map((id) => ({ event_type: 'item.deleted', item_id: id })),
    ].map((event, index) => ({ seq: index + 1, ...event, timestamp: stamp }));
    let report: SyncCommitReport | null;
    try {
      report = await applyChanges(
        { events, cursor: null, cursor_expired: false, oldest_retained_seq: null },
        items,
        userId,
        stamp,
        generation,
      );
    } catch (error) {
      ensureSameSignIn(generation);
      result.errors.push(failedStepText(UPDATE_LIBRARY_STEP, error));
      result.dropped.push(...batch);
      // A store that did not answer would keep every next batch waiting too.
      if (isNoAnswer(error)) {
        for (const rest of batches.slice(at + 1)) result.dropped.push(...rest);
        break;
      }
      continue;
    }
    afterMirrorWrite(report?.upserted_count ?? items.length, report?.deleted_count ?? missing.size);
    ensureSameSignIn(generation);
    for (const item of items) cacheDesktopHotItem(item, false);
    for (const id of missing) invalidateDesktopHotCache(id);
    result.items.push(...items);
    result.missing.push(...missing);
    result.dropped.push(...answer.dropped);
    const recountedItems = items.filter((item) => counted.has(item.id)).length;
    const recountedMissing = [...missing].filter((id) => counted.has(id)).length;
    result.upserted += Math.max(0, (report?.upserted_count ?? items.length) - recountedItems);
    result.deleted += Math.max(0, (report?.deleted_count ?? missing.size) - recountedMissing);
    result.skipped += skippedOf(report);
  }
  return result;
}

function skippedOf(report: SyncCommitReport | null): number {
  const skipped = report?.skipped_count;
  return typeof skipped === 'number' && Number.isFinite(skipped) && skipped > 0 ? skipped : 0;
}

export interface InventoryPassResult {
  upserted: number;
  deleted: number;
  skipped: number;
  // Some ids were not answered: the comparison has to run again.
  complete: boolean;
  // Why batches of the repair were left out.
  errors: string[];
  pass: { hydrated: SavedItem[]; deleted: string[]; inventoryCompared: boolean };
}

export interface InventoryPassOptions {
  // Compare even when the inventory did not change since the last pass
  // (the feed step left something undone).
  force?: boolean;
  counted?: ReadonlySet<string>;
  generation?: SignInTicket;
}

async function mirrorFingerprints(
  userId: string | null,
  under: SignInTicket,
): Promise<{ id: string; fingerprint: string | null }[]> {
  let rows: unknown;
  try {
    rows = await invokeDesktopCommand('desktop_get_mirror_fingerprints', { userId }, { under });
  } catch (error) {
    passOn(error);
    throw new Error(failedStepText(CHECK_LIBRARY_STEP, error));
  }
  if (rows === null) return [];
  if (!Array.isArray(rows)) throw new Error(failedStepText(CHECK_LIBRARY_STEP, NATIVE_UNREADABLE));
  return rows
    .filter((row): row is { id: string; fingerprint?: unknown } => isObject(row) && typeof row.id === 'string')
    .map((row) => ({ id: row.id, fingerprint: typeof row.fingerprint === 'string' ? row.fingerprint : null }));
}

// Rejects with INVENTORY_ERROR, or with the mirror's failure named.
export async function runInventoryPass(userId: string | null, options: InventoryPassOptions = {}): Promise<InventoryPassResult> {
  const generation = options.generation ?? signInTicket();
  const headers: Record<string, string> = {};
  if (passState.inventoryEtag !== null && !options.force) headers['If-None-Match'] = passState.inventoryEtag;
  const answer = await syncRequest('/api/v2/changes/inventory', { headers });
  ensureSameSignIn(generation);
  if (answer?.status === 304) {
    return {
      upserted: 0,
      deleted: 0,
      skipped: 0,
      complete: true,
      errors: [],
      pass: { hydrated: [], deleted: [], inventoryCompared: false },
    };
  }
  if (!answer?.ok || answer.body === undefined) throw new Error(INVENTORY_ERROR);
  const body = isObject(answer.body) ? answer.body : {};
  const entries = (Array.isArray(body.items) ? body.items : []).filter(
    (entry): entry is InventoryEntry => isObject(entry) && typeof entry.id === 'string',
  );
  const mirror = await mirrorFingerprints(userId, generation);
  ensureSameSignIn(generation);
  const mirrored = new Map(mirror.map((row) => [row.id, row.fingerprint]));
  const listed = new Map(entries.map((entry) => [entry.id, entry]));
  const ids = [
    ...entries.filter((entry) => !mirrored.has(entry.id) || mirrored.get(entry.id) !== (entry.fingerprint ?? null)).map((entry) => entry.id),
    ...mirror.filter((row) => !listed.has(row.id)).map((row) => row.id),
  ];
  const hydration = await hydrateItemsById(
    ids,
    new Map(entries.map((entry) => [entry.id, entry.fingerprint])),
    userId,
    options.counted,
    generation,
  );
  const complete = hydration.dropped.length === 0;
  // After an incomplete comparison no ETag is held, so the next pass is not
  // answered 304 and compares again (the one held before may be the
  // inventory's current one).
  const etag = typeof body.etag === 'string' && body.etag !== '' ? body.etag : answer.headers.get('ETag');
  passState.inventoryEtag = complete ? etag || null : null;
  passState.inventorySnapshot = listed;
  return {
    upserted: hydration.upserted,
    deleted: hydration.deleted,
    skipped: hydration.skipped,
    complete,
    errors: hydration.errors,
    pass: { hydrated: hydration.items, deleted: hydration.missing, inventoryCompared: true },
  };
}

// Why the feed read failed: what the service answered, or null when it did
// not answer at all. `past`: the page came but cannot be applied, so the
// pass moves the feed past it: to the page's own cursor when that is a new
// text, else back to the feed's start (the next pass reads it from there).
type FeedFailure = { answered: number | null; unreadable: boolean; past?: { cursor: string | null } };

async function readFeedPage(
  sent: string | null,
): Promise<{ page: ChangesFeedPage; sent: string | null } | { failed: FeedFailure }> {
  let answer = await syncRequest(feedPath(sent));
  // A cursor the service no longer accepts is dropped for one plain read.
  if (answer?.status === 400 && sent !== null) {
    sent = null;
    answer = await syncRequest(feedPath(null));
  }
  if (!answer) return { failed: { answered: null, unreadable: false } };
  if (!answer.ok || !isObject(answer.body)) return { failed: { answered: answer.status, unreadable: answer.ok } };
  if (!isReadablePage(answer.body)) {
    // The same answer would come at every pass: the feed would stay on it.
    const cursor = (answer.body as Record<string, unknown>).cursor;
    const onward = typeof cursor === 'string' && cursor !== sent ? cursor : null;
    return { failed: { answered: answer.status, unreadable: true, past: { cursor: onward } } };
  }
  return { page: answer.body as ChangesFeedPage, sent };
}

// The connection is blamed only when nothing of the service answered.
function feedFailureText(failure: FeedFailure, serviceAnswered: boolean): string {
  if (failure.answered === null && !serviceAnswered) return FEED_ERROR;
  if (failure.answered === 426) return FEED_NEEDS_UPDATE;
  const why =
    failure.answered === null
      ? 'the service did not answer'
      : failure.unreadable
        ? 'the service gave an answer that could not be read'
        : `the service answered with an error (${failure.answered})`;
  return failedStepText(FEED_STEP, why);
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// One pass: the feed page, its items fetched and applied, the inventory
// comparison, the Markdown-folder pass. Each step fails alone and the steps
// after it still run; `sync_error` says why the first one that failed did
// (the next pass asks again), `vault_error` why the Markdown copy was not
// updated. Rejects only with a SignInChangedError: what the pass brought
// is then another person's.
//
// `generation`: the sign-in the pass began under (taken by whoever started
// it, before its own awaits). Every step after an await is tied to it, and
// every command it sends carries it, so nothing of the pass is written,
// removed or kept for anyone once that sign-in changed.
//
// `cursorUnknown`: the stored cursor could not be read. The feed is not
// read (from its start it would move the stored cursor back); the
// comparison runs in full instead, and the cursor stays as stored, for the
// next pass to read again.
export async function syncDesktopChangesNow(
  cursor: string | null,
  options: { generation?: SignInTicket; cursorUnknown?: boolean } = {},
): Promise<DesktopSyncResult> {
  const generation = options.generation ?? signInTicket();
  ensureSameSignIn(generation);
  const userId = getDesktopAuthSession()?.user_id ?? null;
  const failures: string[] = [];
  let committed: string | null = cursor && !cursor.startsWith('seq:') ? cursor : null;
  let upserted = 0;
  let deleted = 0;
  let skipped = 0;
  let feedDropped = false;
  // The feed step left changes undone: the comparison runs whatever the ETag says.
  let feedUndone = false;
  // The store did not answer an apply: the comparison, whose repairs are
  // applies too, would only wait for it again.
  let storeSilent = false;
  const hydrated: HydratedItem[] = [];
  const deletedIds: string[] = [];

  let feed: { page: ChangesFeedPage; sent: string | null } | null = null;
  let feedFailure: FeedFailure | null = null;
  if (options.cursorUnknown) {
    feedUndone = true;
  } else {
    const read = await readFeedPage(committed);
    if ('failed' in read) feedFailure = read.failed;
    else feed = read;
  }
  ensureSameSignIn(generation);
  if (feedFailure?.past) {
    // Nothing of the page is applied; the comparison below, run in full
    // since the feed failed, brings what it held.
    const onward = feedFailure.past.cursor;
    const past: ChangesFeedPage =
      onward === null
        ? { events: [], cursor: null, cursor_expired: true, oldest_retained_seq: null }
        : { events: [], cursor: onward, cursor_expired: false, oldest_retained_seq: null };
    try {
      const report = await applyChanges(past, [], userId, nowIso(), generation);
      committed = onward === null ? null : (report?.committed_cursor ?? onward);
    } catch (error) {
      passOn(error);
      failures.push(failedStepText(UPDATE_LIBRARY_STEP, error));
      storeSilent = isNoAnswer(error);
    }
  }
  if (feed) {
    const { page, sent } = feed;
    committed = sent;
    const listed: unknown[] = Array.isArray(page.events) ? page.events : [];
    const events = listed.filter(isReadableEvent);
    if (page.cursor_expired === true) {
      try {
        const report = await applyChanges(page, [], userId, nowIso(), generation);
        committed = report?.committed_cursor ?? null;
        skipped += skippedOf(report);
      } catch (error) {
        passOn(error);
        failures.push(failedStepText(UPDATE_LIBRARY_STEP, error));
        feedUndone = true;
        storeSilent = isNoAnswer(error);
      }
    } else if (listed.length > 0 || (page.cursor ?? null) !== sent) {
      const lastType = new Map<string, string>();
      for (const event of events) lastType.set(event.item_id, event.event_type);
      const toHydrate: string[] = [];
      for (const [id, type] of lastType) (type === 'item.deleted' ? deletedIds : toHydrate).push(id);
      // A batch that cannot be fetched leaves the page unapplied, as a
      // failed apply does: the cursor stays where it was, and the inventory
      // below repairs what it can.
      let fetched = true;
      for (const batch of chunks(toHydrate, HYDRATE_BATCH_SIZE)) {
        let answer: Awaited<ReturnType<typeof batchHydrate>>;
        try {
          answer = await batchHydrate(batch);
        } catch {
          failures.push(HYDRATE_ERROR);
          fetched = false;
          break;
        }
        ensureSameSignIn(generation);
        if (answer.dropped.length > 0) feedDropped = true;
        for (const item of answer.items) {
          // The page deletes it last: the mirror does not write it back.
          if (lastType.get(item.id) === 'item.deleted') continue;
          const known = passState.inventorySnapshot.get(item.id);
          const kept = known ? { ...item, fingerprint: known.fingerprint } : item;
          cacheDesktopHotItem(kept, false);
          hydrated.push(kept);
        }
      }
      const once = lastOfEach(hydrated);
      hydrated.length = 0;
      hydrated.push(...once);
      if (fetched) {
        try {
          const report = await applyChanges(page, hydrated, userId, nowIso(), generation);
          afterMirrorWrite(report?.upserted_count ?? hydrated.length, report?.deleted_count ?? deletedIds.length);
          committed = report?.committed_cursor ?? page.cursor ?? null;
          upserted += report?.upserted_count ?? hydrated.length;
          deleted += report?.deleted_count ?? deletedIds.length;
          skipped += skippedOf(report);
        } catch (error) {
          passOn(error);
          failures.push(failedStepText(UPDATE_LIBRARY_STEP, error));
          fetched = false;
          storeSilent = isNoAnswer(error);
        }
      }
      if (!fetched) {
        feedUndone = true;
        hydrated.length = 0;
        deletedIds.length = 0;
      }
    }
  }

  const counted = new Set([...hydrated.map((item) => item.id), ...deletedIds]);
  ensureSameSignIn(generation);
  let inventory: InventoryPassResult | null = null;
  if (!storeSilent) {
    try {
      inventory = await runInventoryPass(userId, {
        force: feedDropped || feedUndone || feedFailure !== null,
        counted,
        generation,
      });
    } catch (error) {
      passOn(error);
      failures.push(messageOf(error));
    }
  }
  if (inventory) {
    upserted += inventory.upserted;
    deleted += inventory.deleted;
    skipped += inventory.skipped;
    failures.push(...inventory.errors);
  }
  // Ids the feed step did not get are fetched again by a complete comparison.
  const repaired = inventory !== null && inventory.pass.inventoryCompared && inventory.complete;
  if ((feedDropped && !repaired) || (inventory !== null && !inventory.complete)) failures.push(HYDRATE_ERROR);
  const folderPass = {
    hydrated: [...hydrated, ...(inventory?.pass.hydrated ?? [])],
    deleted: [...deletedIds, ...(inventory?.pass.deleted ?? [])],
    inventoryCompared: inventory?.pass.inventoryCompared ?? false,
  };
  ensureSameSignIn(generation);
  const vaultError = await runMarkdownFolderPass(folderPass, generation);
  ensureSameSignIn(generation);
  // The feed's failure comes first, as its step does.
  if (feedFailure) failures.unshift(feedFailureText(feedFailure, inventory !== null));
  return {
    upserted_count: upserted,
    deleted_count: deleted,
    committed_cursor: committed,
    requires_full_reconcile: false,
    vault_error: vaultError,
    sync_error: failures[0] ?? null,
    skipped_count: skipped,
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

// The mirror's answer to a read, when it is still for the person who asked:
// one sent under an earlier sign-in rejects with a SignInChangedError, and
// an answer that is not rows with NATIVE_UNREADABLE.
function mirrorRows(rows: unknown, generation: SignInTicket): LocalLibraryItem[] | null {
  ensureSameSignIn(generation);
  if (rows === null) return null;
  if (!Array.isArray(rows)) throw new Error(NATIVE_UNREADABLE);
  return rows.filter((row): row is LocalLibraryItem => isObject(row) && typeof row.id === 'string');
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
  const generation = signInTicket();
  const row = await invokeDesktopCommand<unknown>('desktop_get_library_item', withSessionUser({ itemId }), {
    under: generation,
  });
  ensureSameSignIn(generation);
  if (row === null) return null;
  if (!isObject(row) || typeof row.id !== 'string') throw new Error(NATIVE_UNREADABLE);
  const item = mapLocalItemToSavedItem(row as unknown as LocalLibraryItem);
  if (isCompleteDesktopHotItem(item)) holdDesktopHotItem(item);
  return item;
}

export async function listDesktopLocalItems(
  options: { spaceId?: string | null; limit?: number } = {},
): Promise<SavedItem[] | null> {
  if (!isDesktopRuntime()) return null;
  const generation = signInTicket();
  const rows = await invokeDesktopCommand<unknown>(
    'desktop_list_library_items',
    withSessionUser({ spaceId: options.spaceId ?? null, limit: options.limit ?? 100 }),
    { under: generation },
  );
  return mirrorRows(rows, generation)?.map(mapLocalItemToSavedItem) ?? null;
}

export interface LocalLibraryPage {
  items: SavedItem[];
  // Every item of the space in the copy, counted by the store.
  total: number;
}

// One page of the offline copy, newest first, and how many it holds in all:
// a Library larger than one read is paged by offset, and counted whole.
export async function listDesktopLocalPage(options: {
  spaceId?: string | null;
  offset: number;
  limit: number;
}): Promise<LocalLibraryPage | null> {
  if (!isDesktopRuntime()) return null;
  const generation = signInTicket();
  const answer = await invokeDesktopCommand<unknown>(
    'desktop_list_library_items',
    withSessionUser({ spaceId: options.spaceId ?? null, offset: options.offset, limit: options.limit, withTotal: true }),
    { under: generation },
  );
  ensureSameSignIn(generation);
  if (answer === null) return null;
  if (!isObject(answer) || typeof answer.total !== 'number') throw new Error(NATIVE_UNREADABLE);
  const items = mirrorRows(answer.items, generation) ?? [];
  return { items: items.map(mapLocalItemToSavedItem), total: answer.total };
}

export interface LocalSearchPage {
  items: SavedItem[];
  // More items match than the store answered (it answers 200 at most).
  more: boolean;
}

// The items found, best first, and whether more match.
export async function searchDesktopLocalPage(query: string, limit = 50): Promise<LocalSearchPage | null> {
  if (!isDesktopRuntime()) return null;
  const generation = signInTicket();
  const answer = await invokeDesktopCommand<unknown>(
    'desktop_search_library_items',
    withSessionUser({ query, limit, withMore: true }),
    { under: generation },
  );
  ensureSameSignIn(generation);
  if (answer === null) return null;
  if (!isObject(answer) || typeof answer.has_more !== 'boolean') throw new Error(NATIVE_UNREADABLE);
  const items = mirrorRows(answer.items, generation) ?? [];
  return { items: items.map(mapLocalItemToSavedItem), more: answer.has_more };
}

export async function searchDesktopLocalItems(query: string, limit = 50): Promise<SavedItem[] | null> {
  if (!isDesktopRuntime()) return null;
  const generation = signInTicket();
  const rows = await invokeDesktopCommand<unknown>('desktop_search_library_items', withSessionUser({ query, limit }), {
    under: generation,
  });
  return mirrorRows(rows, generation)?.map(mapLocalItemToSavedItem) ?? null;
}
