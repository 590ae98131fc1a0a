// Pure rules over the service's API paths: what the fetch wrapper may answer
// from memory, which keys are single-item reads, and what a write makes stale.

const SAVED_ITEMS = '/api/v2/saved/items/';

const UNCACHEABLE_PREFIXES = ['/api/auth/', '/api/v2/changes', '/api/tts/', '/api/audio/', '/api/telemetry/', '/api/ws/'];

// Segments after "/api/v2/saved/items/" that are never an item id.
export const RESERVED_SAVED_ITEM_SEGMENTS: ReadonlySet<string> = new Set([
  'stats',
  'collections',
  'tags',
  'trails',
  'count',
  'export',
  'views',
  'bulk',
  'bulk-delete',
  'bulk-move',
  'bulk-tag',
  'import-bookmarks',
  'lookup',
  'pdf',
  'epub',
  'docx',
  'image',
  'cleanup',
  'internal',
]);

export function isCacheableApiPath(path: string): boolean {
  if (!path.startsWith('/api/')) return false;
  if (UNCACHEABLE_PREFIXES.some((prefix) => path.startsWith(prefix))) return false;
  return path !== '/api/user/reader-tabs';
}

// Splits a cache key ("/api/…?query") into its path and query.
export function splitCacheKey(key: string): { path: string; query: URLSearchParams } {
  const mark = key.indexOf('?');
  if (mark < 0) return { path: key, query: new URLSearchParams() };
  return { path: key.slice(0, mark), query: new URLSearchParams(key.slice(mark + 1)) };
}

function decodeSegment(segment: string): string | null {
  try {
    return decodeURIComponent(segment);
  } catch {
    return null;
  }
}

function itemSegment(segment: string | undefined): string | null {
  if (segment === undefined) return null;
  const id = decodeSegment(segment);
  if (id === null || id === '' || RESERVED_SAVED_ITEM_SEGMENTS.has(id)) return null;
  return id;
}

// The item id when the key reads one whole item (content and marks included).
export function itemIdFromCachePath(key: string): string | null {
  const { path, query } = splitCacheKey(key);
  if (!path.startsWith(SAVED_ITEMS)) return null;
  const rest = path.slice(SAVED_ITEMS.length);
  if (rest.includes('/')) return null;
  const id = itemSegment(rest);
  if (id === null) return null;
  if (query.has('chapter')) return null;
  const omitted = query
    .getAll('omit')
    .flatMap((list) => list.split(','))
    .map((name) => name.trim());
  if (omitted.includes('content') || omitted.includes('marks')) return null;
  return id;
}

// The item a write under "/api/v2/saved/items/" names, if any.
export function itemIdFromWritePath(path: string): string | null {
  if (!path.startsWith(SAVED_ITEMS)) return null;
  return itemSegment(path.slice(SAVED_ITEMS.length).split('/')[0]);
}

const PROCESSING_FRAGMENTS = [
  '"status":"running"',
  '"status":"building"',
  '"status":"processing"',
  '"visual_map_status":"processing"',
  '"marks_status":"processing"',
  '"extraction_status":"pending"',
];

export function isProcessingBody(text: string): boolean {
  return PROCESSING_FRAGMENTS.some((fragment) => text.includes(fragment));
}

export const FRESH_MS = 15000;
export const PROCESSING_FRESH_MS = 2500;

// How long a cached body is answered before a background refresh.
export function freshForMs(body: string): number {
  return isProcessingBody(body) ? PROCESSING_FRESH_MS : FRESH_MS;
}

// While a mandatory update is pending only these still reach the service.
export function passesUpgradeBlock(path: string): boolean {
  return path.startsWith('/api/v2/desktop/releases') || path.startsWith('/api/auth/');
}

const NON_INVALIDATING_WRITES = new Set(['/api/telemetry/events', '/api/listening/events', '/api/v2/saved/views/query']);

export function writeInvalidates(method: string, path: string): boolean {
  if (method === 'GET' || method === 'HEAD') return false;
  if (NON_INVALIDATING_WRITES.has(path)) return false;
  return !path.startsWith('/api/v2/first-session/');
}

export type HotItemAction = { kind: 'none' } | { kind: 'one'; id: string } | { kind: 'all' };

export interface WriteInvalidation {
  // Progress-like writes drop nothing; a read or star flag sent with them is
  // copied onto the hot item when the write succeeds.
  progress: boolean;
  progressFlag: 'is_read' | 'is_starred' | null;
  prefixes: string[];
  savedList: boolean;
  clearHotLists: boolean;
  hotItem: HotItemAction;
}

const LIBRARY_PREFIXES = [
  '/api/v2/saved',
  '/api/v2/library',
  '/api/v2/marks',
  '/api/v2/storage',
  '/api/v2/collections',
  '/api/v2/trails',
  '/api/v2/highlights',
];

const PROGRESS_ENDINGS = ['/progress', '/read-progress', '/playback', '/touch', '/read', '/star', '/embed-status'];

const FAMILIES: { starts: string[]; drop: string[]; clearHotLists?: boolean }[] = [
  { starts: ['/api/feeds', '/api/v2/inbox', '/api/v2/subscriptions'], drop: ['/api/feeds', '/api/v2/inbox', '/api/v2/today'] },
  { starts: ['/api/learn', '/api/v2/courses'], drop: ['/api/learn', '/api/v2/courses', '/api/v2/today'] },
  { starts: ['/api/v2/notebooks'], drop: ['/api/v2/notebooks', '/api/v2/today'] },
  {
    starts: ['/api/v2/connections', '/api/v2/concepts', '/api/v2/synthesis'],
    drop: ['/api/v2/connections', '/api/v2/concepts', '/api/v2/synthesis'],
  },
  {
    starts: ['/api/spaces', '/api/v2/spaces'],
    drop: ['/api/spaces', '/api/v2/spaces', '/api/v2/saved', '/api/v2/today'],
    clearHotLists: true,
  },
];

function plan(partial: Partial<WriteInvalidation>): WriteInvalidation {
  return {
    progress: false,
    progressFlag: null,
    prefixes: [],
    savedList: false,
    clearHotLists: false,
    hotItem: { kind: 'none' },
    ...partial,
  };
}

// What a write to `path` makes stale (first matching family wins).
export function invalidationForWrite(path: string): WriteInvalidation {
  if (LIBRARY_PREFIXES.some((prefix) => path.startsWith(prefix))) {
    const ending = PROGRESS_ENDINGS.find((end) => path.endsWith(end));
    if (ending !== undefined) {
      const progressFlag = ending === '/read' ? 'is_read' : ending === '/star' ? 'is_starred' : null;
      return plan({ progress: true, progressFlag });
    }
    const shared = ['/api/v2/library', '/api/v2/marks', '/api/v2/storage', '/api/v2/today'];
    const id = itemIdFromWritePath(path);
    if (id !== null) {
      return plan({ prefixes: [...shared, SAVED_ITEMS + id], savedList: true, hotItem: { kind: 'one', id } });
    }
    return plan({ prefixes: [...shared, '/api/v2/saved'], clearHotLists: true, hotItem: { kind: 'all' } });
  }
  for (const family of FAMILIES) {
    if (family.starts.some((prefix) => path.startsWith(prefix))) {
      return plan({ prefixes: family.drop, clearHotLists: family.clearHotLists ?? false });
    }
  }
  const segments = path.split('/').filter((segment) => segment !== '');
  const kept = segments.length >= 3 ? 3 : segments.length === 2 ? 2 : 0;
  return plan({ prefixes: [kept === 0 ? '/api' : '/' + segments.slice(0, kept).join('/')] });
}
