// The page's fetch inside the shell: "/api/" calls go to the service with the
// session's token, GETs are answered from memory while they revalidate, good
// JSON answers are kept in the native cache, and writes drop what they make
// stale.
import {
  desktopHotItemCache,
  desktopWindow,
  getDesktopApiOrigin,
  holdDesktopHotItem,
  isCompleteDesktopHotItem,
  isDesktopRuntime,
  isPackagedDesktopOrigin,
  noteDesktopUpgradeRequiredByService,
  peekDesktopHotItem,
  peekDesktopUpdateStatus,
  publishDesktopUpdateStatus,
  type DesktopUpdateStatus,
  type SavedItem,
  DESKTOP_FALLBACK_UPDATE_STATUS,
} from '../desktopRuntime';
import {
  cacheDesktopHotItem,
  clearHotLists,
  getDesktopApiCache,
  hotItemCacheKeys,
  invalidateDesktopApiCachePrefix,
  invalidateSavedLists,
  setDesktopApiCache,
} from './apiCache';
import {
  freshForMs,
  invalidationForWrite,
  isCacheableApiPath,
  itemIdFromCachePath,
  itemIdFromWritePath,
  passesUpgradeBlock,
  writeInvalidates,
} from './apiPaths';
import {
  DESKTOP_LOGOUT_PATH,
  desktopRequestToken,
  getDesktopAuthSession,
  sessionForRequest,
  setDesktopAuthSession,
  type DesktopAuthSession,
} from './session';
import { followCachedList } from './itemReads';
import { isCurrentSignIn, signInTicket, type SignInTicket } from './signInGeneration';
import { checkDesktopUpdates } from './updates';

type Fetch = typeof fetch;
type AcceleratedFetch = Fetch & { __corvenlyDesktopAccelerated?: true };

export const DESKTOP_CACHE_HEADER = 'X-Corvenly-Desktop-Cache';
export const DEFAULT_TOKEN_LIFETIME_S = 2592000;

let browserFetch: Fetch | null = null;
// Shared only within the sign-in generation they were sent under.
const sharedGets = new Map<string, { generation: SignInTicket; text: Promise<string | null> }>();
const revalidating = new Set<string>();

function jsonAnswer(text: string, status: number, extra: Record<string, string>): Response {
  return new Response(text, { status, headers: { 'Content-Type': 'application/json', ...extra } });
}

function cachedAnswer(text: string, tier: string): Response {
  return jsonAnswer(text, 200, { [DESKTOP_CACHE_HEADER]: tier });
}

function inputUrl(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.toString();
  return input.url;
}

function sameOrigin(a: URL, b: URL): boolean {
  return a.protocol === b.protocol && a.host === b.host;
}

// The URL when it is an "/api/" call of the page's or the API's origin.
function apiCallUrl(input: RequestInfo | URL): URL | null {
  const target = desktopWindow();
  if (!target) return null;
  let url: URL;
  let api: URL;
  try {
    url = new URL(inputUrl(input), target.location.href);
    api = new URL(getDesktopApiOrigin());
  } catch {
    return null;
  }
  const page = new URL(target.location.href);
  if (!sameOrigin(url, page) && !sameOrigin(url, api)) return null;
  return url.pathname.startsWith('/api/') ? url : null;
}

function sessionExpirySeconds(session: DesktopAuthSession): number {
  const { expires_at: seconds, expires_at_ms: ms } = session as { expires_at?: unknown; expires_at_ms?: unknown };
  if (typeof seconds === 'number' && seconds > 0) return seconds;
  return typeof ms === 'number' ? ms / 1000 : 0;
}

async function prepare(input: RequestInfo | URL, init: RequestInit | undefined, url: URL): Promise<[RequestInfo | URL, RequestInit]> {
  // A request sent while a sign-out clears the native store goes without
  // the token.
  await sessionForRequest();
  const token = desktopRequestToken();
  const request = input instanceof Request ? input : null;
  const headers = new Headers(init?.headers ?? request?.headers);
  if (!headers.has('Authorization') && token !== null) headers.set('Authorization', 'Bearer ' + token);
  if (!headers.has('X-Corvenly-Desktop-Version')) {
    headers.set('X-Corvenly-Desktop-Version', peekDesktopUpdateStatus()?.current_version || '0.1.0');
  }
  let prepared: RequestInit = { ...init, headers };
  // The person's answers are kept by the response cache and the mirror,
  // which a sign-out empties; the webview's HTTP cache would keep a copy
  // that an answer arriving after the sign-out puts back.
  if (headers.has('Authorization') && init?.cache === undefined) prepared.cache = 'no-store';
  if (request) prepared = { method: request.method, credentials: request.credentials, mode: request.mode, ...prepared };
  if (!isPackagedDesktopOrigin()) return [input, prepared];
  // A Request's body does not follow it to another URL unless carried over.
  if (request && request.body && prepared.body === undefined) {
    prepared = { ...prepared, body: await request.clone().arrayBuffer() };
  }
  return [getDesktopApiOrigin() + url.pathname + url.search, prepared];
}

function refreshSessionFrom(response: Response, generation: SignInTicket): void {
  const token = response.headers.get('X-Auth-Token')?.trim();
  if (!token) return;
  const maxAge = Number.parseInt(response.headers.get('X-Auth-Max-Age') ?? '', 10);
  const lifetime = Number.isFinite(maxAge) && maxAge > 0 ? maxAge : DEFAULT_TOKEN_LIFETIME_S;
  const held = getDesktopAuthSession();
  const expiresAt = Math.floor(Date.now() / 1000) + lifetime;
  // Both expiry fields move together, or the stored session would keep the
  // old one.
  const next = {
    ...(held ?? { user_id: 'desktop-user', email: null, name: null, picture: null }),
    token,
    expires_at: expiresAt,
    expires_at_ms: expiresAt * 1000,
  };
  // Saved only for the sign-in the request went under.
  setDesktopAuthSession(next, { silentTokenRefresh: Boolean(held?.token), under: generation }).catch(() => undefined);
}

function noteUpgradeRequirement(response: Response): void {
  if (response.status !== 426 && response.headers.get('X-Desktop-Upgrade-Required') !== '1') return;
  noteDesktopUpgradeRequiredByService();
  const status = peekDesktopUpdateStatus() ?? DESKTOP_FALLBACK_UPDATE_STATUS;
  if (status.mandatory_upgrade) return;
  publishDesktopUpdateStatus({ ...status, mandatory_upgrade: true });
  checkDesktopUpdates().catch(() => undefined);
}

function offlineUserAnswer(session: DesktopAuthSession): Response {
  const body = {
    authenticated: true,
    id: session.user_id,
    sub: session.user_id,
    username: session.email || session.user_id,
    email: session.email ?? null,
    name: session.name ?? null,
    picture: session.picture ?? null,
    is_activated: true,
    email_verified: true,
  };
  return jsonAnswer(JSON.stringify(body), 200, { [DESKTOP_CACHE_HEADER]: 'OFFLINE-SESSION' });
}

// `generation`: the sign-in generation the request is sent under.
async function send(input: RequestInfo | URL, init: RequestInit | undefined, url: URL, generation: SignInTicket): Promise<Response> {
  const [target, prepared] = await prepare(input, init, url);
  let response: Response;
  try {
    response = await (browserFetch as Fetch).call(window, target, prepared);
  } catch (error) {
    const aborted = (error as { name?: unknown } | null)?.name === 'AbortError';
    const session = getDesktopAuthSession();
    if (!aborted && url.pathname === '/api/user' && session && sessionExpirySeconds(session) > Date.now() / 1000) {
      return offlineUserAnswer(session);
    }
    throw error;
  }
  // An answer to a request of an earlier sign-in, or to the sign-out itself,
  // never signs anyone in again.
  if (isCurrentSignIn(generation) && url.pathname !== DESKTOP_LOGOUT_PATH) refreshSessionFrom(response, generation);
  noteUpgradeRequirement(response);
  return response;
}

function parsedItem(text: string): SavedItem | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  return value !== null && typeof value === 'object' && typeof (value as SavedItem).id === 'string' ? (value as SavedItem) : null;
}

async function sendAndCache(
  input: RequestInfo | URL,
  init: RequestInit | undefined,
  url: URL,
  key: string,
  generation: SignInTicket,
): Promise<Response> {
  const response = await send(input, init, url, generation);
  // A stand-in answer (the offline session) is not the service's to keep.
  const standIn = response.headers.has(DESKTOP_CACHE_HEADER);
  if (!standIn && response.status === 200 && (response.headers.get('Content-Type') ?? '').includes('application/json')) {
    try {
      const text = await response.clone().text();
      // Read after the body arrived: a sign-in change meanwhile makes it
      // someone else's answer.
      if (text !== '' && isCurrentSignIn(generation)) {
        const item = itemIdFromCachePath(key) !== null ? parsedItem(text) : null;
        if (item) cacheDesktopHotItem(item, true, generation);
        // A complete item's keys hold its normalised JSON, written above.
        const heldAsItem = item !== null && isCompleteDesktopHotItem(item) && hotItemCacheKeys(item.id as string).includes(key);
        if (!heldAsItem) setDesktopApiCache(key, text, true, generation);
      }
    } catch {
      // The answer still goes to the caller; only the copy is lost.
    }
  }
  return response;
}

function withoutSignal(init: RequestInit | undefined): RequestInit | undefined {
  if (!init?.signal) return init;
  const { signal: _signal, ...rest } = init;
  return rest;
}

function revalidateInBackground(
  input: RequestInfo | URL,
  init: RequestInit | undefined,
  url: URL,
  key: string,
  generation: SignInTicket,
): void {
  if (revalidating.has(key)) return;
  revalidating.add(key);
  const before = getDesktopApiCache(key)?.bodyJson;
  sendAndCache(input, withoutSignal(init), url, key, generation)
    .then(() => {
      if (getDesktopApiCache(key)?.bodyJson !== before) followCachedList(key);
    })
    .catch(() => undefined)
    .finally(() => revalidating.delete(key));
}

function parsedCompleteItem(text: string): boolean {
  try {
    return isCompleteDesktopHotItem(JSON.parse(text));
  } catch {
    return false;
  }
}

async function cachedGet(
  input: RequestInfo | URL,
  init: RequestInit | undefined,
  url: URL,
  key: string,
  generation: SignInTicket,
): Promise<Response> {
  const itemId = itemIdFromCachePath(key);
  const hot = itemId !== null ? peekDesktopHotItem(itemId) : undefined;
  if (hot) {
    if (hot.visual_map_status === 'processing' || hot.marks_status === 'processing') {
      revalidateInBackground(input, init, url, key, generation);
    }
    return cachedAnswer(JSON.stringify(hot), 'HOT-ITEM');
  }
  const entry = getDesktopApiCache(key);
  if (entry && (itemId === null || parsedCompleteItem(entry.bodyJson))) {
    if (Date.now() - entry.updatedAtMs > freshForMs(entry.bodyJson)) revalidateInBackground(input, init, url, key, generation);
    return cachedAnswer(entry.bodyJson, 'HIT');
  }
  const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined);
  const shareable = !signal;
  const inFlight = sharedGets.get(key);
  if (inFlight && shareable && inFlight.generation.page === generation.page) {
    const text = await inFlight.text;
    if (text !== null) return cachedAnswer(text, 'SHARED-INFLIGHT');
  }
  const sending = sendAndCache(input, init, url, key, generation);
  if (shareable) {
    const text = sending
      .then((response) => {
        if (response.status !== 200) return null;
        const cached = getDesktopApiCache(key);
        if (cached) return cached.bodyJson;
        // Taken before the caller can start reading the body.
        return response.clone().text();
      })
      .catch(() => null);
    const shared = { generation, text };
    sharedGets.set(key, shared);
    void text.finally(() => {
      if (sharedGets.get(key) === shared) sharedGets.delete(key);
    });
  }
  return sending;
}

function requestJsonBody(init: RequestInit | undefined): Record<string, unknown> | null {
  if (typeof init?.body !== 'string') return null;
  try {
    const value: unknown = JSON.parse(init.body);
    return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function invalidateAfterWrite(path: string, init: RequestInit | undefined, response: Response): void {
  const plan = invalidationForWrite(path);
  if (plan.progress) {
    const id = itemIdFromWritePath(path);
    const hot = id !== null ? desktopHotItemCache.get(id) : undefined;
    const flag = plan.progressFlag;
    const value = flag ? requestJsonBody(init)?.[flag] : undefined;
    if (response.ok && hot && flag && typeof value === 'boolean') holdDesktopHotItem({ ...hot, id: id as string, [flag]: value });
    return;
  }
  for (const prefix of plan.prefixes) void invalidateDesktopApiCachePrefix(prefix);
  if (plan.savedList) invalidateSavedLists();
  if (plan.clearHotLists) clearHotLists();
  if (plan.hotItem.kind === 'one') desktopHotItemCache.delete(plan.hotItem.id);
  if (plan.hotItem.kind === 'all') desktopHotItemCache.clear();
}

async function cacheHydratedItems(response: Response, generation: SignInTicket): Promise<void> {
  try {
    const body = (await response.clone().json()) as { items?: unknown };
    if (!Array.isArray(body?.items) || !isCurrentSignIn(generation)) return;
    for (const item of body.items as SavedItem[]) cacheDesktopHotItem(item, false);
  } catch {
    // Nothing to keep from an unreadable answer.
  }
}

const UPGRADE_REQUIRED_BODY = '{"error":"desktop_upgrade_required"}';

async function acceleratedFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const original = browserFetch as Fetch;
  const url = isDesktopRuntime() ? apiCallUrl(input) : null;
  if (!url) return original.call(window, input, init);
  const method = (init?.method ?? (input instanceof Request ? input.method : 'GET')).toUpperCase();
  const path = url.pathname;
  if (peekDesktopUpdateStatus()?.mandatory_upgrade && !passesUpgradeBlock(path)) {
    return jsonAnswer(UPGRADE_REQUIRED_BODY, 426, { 'X-Desktop-Upgrade-Required': '1' });
  }
  const key = path + url.search;
  const generation = signInTicket();
  if (method === 'GET' && isCacheableApiPath(path)) return cachedGet(input, init, url, key, generation);
  const response = await send(input, init, url, generation);
  if (method === 'POST' && path === '/api/v2/changes/batch-hydrate' && response.ok) {
    await cacheHydratedItems(response, generation);
    return response;
  }
  if (writeInvalidates(method, path)) invalidateAfterWrite(path, init, response);
  return response;
}

// The wrapper alone; `installDesktopFetchAccelerator` adds the listeners.
export function installDesktopFetchWrapper(): void {
  if (!isDesktopRuntime()) return;
  const current = window.fetch as AcceleratedFetch;
  if (current.__corvenlyDesktopAccelerated) return;
  browserFetch = current;
  const wrapper = acceleratedFetch as AcceleratedFetch;
  wrapper.__corvenlyDesktopAccelerated = true;
  window.fetch = wrapper;
}
