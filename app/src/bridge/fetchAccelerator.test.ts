import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json, serviceItem } from '../../test/fakeApi';
import { held, resetDoubles, sessionFor } from '../../test/bridgeDoubles';
import { desktopHotItemCache, peekDesktopHotItem } from '../desktopRuntime';
import { getDesktopApiCache, invalidateDesktopHotCache } from './apiCache';
import { installDesktopFetchAccelerator } from './install';

vi.mock('./session', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).sessionDouble }));
vi.mock('./updates', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).updatesDouble }));
vi.mock('./listeners', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).listenersDouble }));
vi.mock('../desktopRuntime/updateStatus', async (real) => ({
  ...(await real()),
  ...(await import('../../test/bridgeDoubles')).updateStatusDouble,
}));

const API = 'https://api.example.test';
const LIST = '/api/v2/saved/items?limit=50&offset=0';
const ITEM = { id: 'i1', title: 'One', content: '<p>text</p>', updated_at: '2026-03-01T10:00:00Z' };

let desktop: FakeDesktop;
let api: FakeApi;

// Lets background requests and their copies finish (timers other than Date
// stay real here).
const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

function cacheTier(response: Response): string | null {
  return response.headers.get('X-Corvenly-Desktop-Cache');
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'], now: Date.parse('2026-03-01T12:00:00Z') });
  resetDoubles();
  invalidateDesktopHotCache();
  desktop = new FakeDesktop()
    .on('desktop_put_api_cache', null)
    .on('desktop_delete_api_cache_prefix', 0)
    .on('desktop_apply_changes_and_hydrate', { upserted_count: 1, deleted_count: 0, committed_cursor: null })
    .install({ isDesktop: true, apiOrigin: API });
  api = new FakeApi().install();
  installDesktopFetchAccelerator();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('installing', () => {
  it('marks the wrapper and installs once; a browser keeps its fetch', () => {
    const wrapper = window.fetch;
    expect((wrapper as { __corvenlyDesktopAccelerated?: boolean }).__corvenlyDesktopAccelerated).toBe(true);
    installDesktopFetchAccelerator();
    expect(window.fetch).toBe(wrapper);
  });

  it('sends /api/ calls to the API origin with the token and version; leaves other calls alone', async () => {
    held.session = sessionFor('u1', 'tok');
    api.on('GET', '/api/v2/trails', json([])).on('GET', '/assets/x.css', new Response('x'));
    await fetch('/api/v2/trails?x=1');
    await fetch('/assets/x.css');
    await fetch('/api/v2/trails', { headers: { Authorization: 'Bearer other' } });
    expect(api.requests[0]).toMatchObject({
      url: API + '/api/v2/trails?x=1',
      headers: { authorization: 'Bearer tok', 'x-corvenly-desktop-version': '0.1.0' },
    });
    expect(api.requests[1].url).toBe('/assets/x.css');
    expect(api.requests[1].headers.authorization).toBeUndefined();
    expect(api.requests[2].headers.authorization).toBe('Bearer other');
    // What carries a token is the person's: the webview's HTTP cache keeps no copy.
    expect(api.requests.map((request) => request.cache)).toEqual(['no-store', undefined, 'no-store']);
  });

  it('asks the native store for the session on every request while signed out', async () => {
    api.on('POST', '/api/v2/trails', json({}));
    await fetch('/api/v2/trails', { method: 'POST' });
    await fetch('/api/v2/trails', { method: 'POST' });
    expect(held.loads).toBe(2);
    expect(api.requests[0].headers.authorization).toBeUndefined();
  });
});

describe('memory tiers', () => {
  it('a list younger than 15 s is a HIT without a request; older, one background refresh for two readers', async () => {
    let served = 0;
    api.on('GET', '/api/v2/saved/items', () => json({ items: [], total: 0, served: ++served }));
    const first = await fetch(LIST);
    expect(cacheTier(first)).toBeNull();
    expect(await first.json()).toMatchObject({ served: 1 });
    await settle();
    expect(desktop.callsOf('desktop_put_api_cache')).toEqual([
      { cacheKey: LIST, bodyJson: '{"items":[],"total":0,"served":1}', updatedAtMs: Date.now() },
    ]);

    vi.setSystemTime(Date.now() + 14000);
    const hit = await fetch(LIST);
    expect(cacheTier(hit)).toBe('HIT');
    await settle();
    expect(api.requests).toHaveLength(1);

    vi.setSystemTime(Date.now() + 2000);
    const [a, b] = await Promise.all([fetch(LIST), fetch(LIST)]);
    expect([cacheTier(a), cacheTier(b)]).toEqual(['HIT', 'HIT']);
    expect(await a.json()).toMatchObject({ served: 1 });
    await settle();
    expect(api.requests).toHaveLength(2);
    expect(getDesktopApiCache(LIST)?.bodyJson).toContain('"served":2');
  });

  it('a processing body is refreshed after 2.5 s', async () => {
    api.on('GET', '/api/v2/trails', json({ status: 'processing' }));
    await fetch('/api/v2/trails');
    await settle();
    vi.setSystemTime(Date.now() + 2600);
    expect(cacheTier(await fetch('/api/v2/trails'))).toBe('HIT');
    await settle();
    expect(api.requests).toHaveLength(2);
  });

  it('persists a body only when its text changed', async () => {
    api.on('GET', '/api/v2/trails', json({ same: true }));
    await fetch('/api/v2/trails');
    await settle();
    vi.setSystemTime(Date.now() + 16000);
    await fetch('/api/v2/trails');
    await settle();
    expect(api.requests).toHaveLength(2);
    expect(desktop.callsOf('desktop_put_api_cache')).toHaveLength(1);
  });

  it('a single-item read is answered from the hot item and the item is kept in the mirror', async () => {
    const item = serviceItem('i1', { custody_state: 'saved', processing_depth: 'skimmed', audio_status: 'ready' });
    api.on('GET', '/api/v2/saved/items/i1', json(item));
    await fetch('/api/v2/saved/items/i1');
    await settle();
    expect(peekDesktopHotItem('i1')).toMatchObject({ id: 'i1', extraction_status: 'extracted', comprehension_form: 'article' });
    const [write] = desktop.callsOf('desktop_apply_changes_and_hydrate');
    expect(write).toMatchObject({
      page: { events: [{ event_type: 'item.updated', item_id: 'i1' }], cursor: null, cursor_expired: false },
      hydratedItems: [
        { id: 'i1', user_id: 'u1', guid: 'guid-i1', title: 'Item i1', custody_state: 'saved', processing_depth: 'skimmed', audio_status: 'ready' },
      ],
      userId: 'u1',
      // Fetched on its own: never put in over a newer stored version.
      itemRead: true,
    });
    expect(write).not.toHaveProperty('nowIso');
    const again = await fetch('/api/v2/saved/items/i1');
    expect(cacheTier(again)).toBe('HOT-ITEM');
    expect(api.requests).toHaveLength(1);
    // Reads that leave out content or marks are not the whole item.
    api.on('GET', '/api/v2/saved/items/i1', json({ id: 'i1' }));
    expect(cacheTier(await fetch('/api/v2/saved/items/i1?omit=content'))).toBeNull();
  });

  // The mirror's upsert replaces these with whatever the row brings, so an
  // answer without one would overwrite the stored value with a made-up one.
  it.each(['audio_status', 'custody_state', 'processing_depth', 'guid', 'is_read', 'author'])(
    'an answer without %s is kept in memory but not written into the mirror',
    async (field) => {
      const item = serviceItem('i1');
      delete item[field];
      api.on('GET', '/api/v2/saved/items/i1', json(item));
      await fetch('/api/v2/saved/items/i1');
      await settle();
      expect(peekDesktopHotItem('i1')).toBeDefined();
      expect(desktop.callsOf('desktop_put_api_cache').map((args) => args.cacheKey)).toEqual(['/api/v2/saved/items/i1']);
      expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toEqual([]);
    },
  );

  it('revalidating an item with an unchanged answer writes neither the cache nor the mirror again', async () => {
    // A processing item is revalidated on every read.
    api.on('GET', '/api/v2/saved/items/i1', json(serviceItem('i1', { marks_status: 'processing' })));
    await fetch('/api/v2/saved/items/i1');
    await settle();
    for (let read = 0; read < 2; read += 1) {
      expect(cacheTier(await fetch('/api/v2/saved/items/i1'))).toBe('HOT-ITEM');
      await settle();
    }
    expect(api.requests).toHaveLength(3);
    expect(desktop.callsOf('desktop_put_api_cache')).toHaveLength(1);
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toHaveLength(1);
    // The stored body is the item as the hot map holds it.
    expect(JSON.parse(desktop.callsOf('desktop_put_api_cache')[0].bodyJson as string)).toEqual(peekDesktopHotItem('i1'));
  });

  it('identical GETs share one request; a GET with an abort signal neither shares nor registers', async () => {
    const waiting: (() => void)[] = [];
    api.on('GET', '/api/v2/notebooks', () => new Promise<Response>((resolve) => waiting.push(() => resolve(json({ n: 1 })))));
    const signal = new AbortController().signal;
    const withSignal = fetch('/api/v2/notebooks', { signal });
    const first = fetch('/api/v2/notebooks');
    const second = fetch('/api/v2/notebooks');
    await settle();
    expect(api.requests).toHaveLength(2);
    waiting.forEach((release) => release());
    const answers = await Promise.all([withSignal, first, second]);
    expect(answers.map(cacheTier)).toEqual([null, null, 'SHARED-INFLIGHT']);
    expect(await answers[2].json()).toEqual({ n: 1 });
  });

  it('an empty 200 answer is not cached', async () => {
    api.on('GET', '/api/v2/trails', new Response('', { status: 200, headers: { 'Content-Type': 'application/json' } }));
    await fetch('/api/v2/trails');
    await settle();
    expect(getDesktopApiCache('/api/v2/trails')).toBeUndefined();
    expect(desktop.callsOf('desktop_put_api_cache')).toEqual([]);
  });
});

describe('writes', () => {
  async function cacheItem() {
    api.on('GET', '/api/v2/saved/items/i1', json(ITEM));
    await fetch('/api/v2/saved/items/i1');
    await settle();
    expect(peekDesktopHotItem('i1')).toBeDefined();
  }

  it('a failed DELETE of an item still drops its caches', async () => {
    await cacheItem();
    api.on('DELETE', '/api/v2/saved/items/i1', json({ detail: 'boom' }, 500));
    const answer = await fetch('/api/v2/saved/items/i1', { method: 'DELETE' });
    expect(answer.status).toBe(500);
    expect(peekDesktopHotItem('i1')).toBeUndefined();
    expect(getDesktopApiCache('/api/v2/saved/items/i1')).toBeUndefined();
    expect(desktop.callsOf('desktop_delete_api_cache_prefix').map((args) => args.prefix)).toEqual(
      expect.arrayContaining(['/api/v2/saved/items/i1', '/api/v2/saved/items?', '/api/v2/today']),
    );
  });

  it('marking an item read updates the hot copy and drops nothing', async () => {
    await cacheItem();
    api.on('POST', '/api/v2/saved/items/i1/read', json({ ok: true }));
    await fetch('/api/v2/saved/items/i1/read', { method: 'POST', body: JSON.stringify({ is_read: true }) });
    expect(desktopHotItemCache.get('i1')?.is_read).toBe(true);
    expect(desktop.callsOf('desktop_delete_api_cache_prefix')).toEqual([]);
  });

  it('a successful batch hydrate fills the hot map without writing the mirror', async () => {
    api.on('POST', '/api/v2/changes/batch-hydrate', json({ items: [{ ...ITEM, id: 'h1' }], missing_ids: [] }));
    await fetch('/api/v2/changes/batch-hydrate', { method: 'POST', body: '{"item_ids":["h1"]}' });
    expect(peekDesktopHotItem('h1')).toBeDefined();
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate')).toEqual([]);
  });
});

describe('session from headers and offline', () => {
  it.each([
    { name: 'signed out: a sign-in as "desktop-user" with 30 days', before: null, maxAge: undefined, user: 'desktop-user', lifetime: 2592000, silent: false },
    { name: 'signed in: a silent refresh with the given lifetime', before: 'u1', maxAge: '3600', user: 'u1', lifetime: 3600, silent: true },
    { name: 'a lifetime that is not a positive number', before: 'u1', maxAge: '-5', user: 'u1', lifetime: 2592000, silent: true },
  ])('$name', async ({ before, maxAge, user, lifetime, silent }) => {
    if (before) held.session = sessionFor(before, 'old');
    const headers: Record<string, string> = { 'x-auth-token': '  fresh  ' };
    if (maxAge) headers['X-Auth-Max-Age'] = maxAge;
    api.on('POST', '/api/v2/trails', json({}, 200, headers));
    await fetch('/api/v2/trails', { method: 'POST' });
    const expiresAt = Math.floor(Date.now() / 1000) + lifetime;
    expect(held.stored).toEqual([
      {
        session: expect.objectContaining({ user_id: user, token: 'fresh', expires_at: expiresAt, expires_at_ms: expiresAt * 1000 }),
        options: { silentTokenRefresh: silent, under: expect.objectContaining({ page: expect.any(Number) }) },
      },
    ]);
  });

  it('answers /api/user from an unexpired session when the network is down', async () => {
    api.on('GET', /\/api\//, () => {
      throw new TypeError('Load failed');
    });
    held.session = { ...sessionFor('u1', 'tok'), email: 'ada@example.test', name: 'Ada' };
    const answer = await fetch('/api/user');
    expect(answer.status).toBe(200);
    expect(cacheTier(answer)).toBe('OFFLINE-SESSION');
    expect(await answer.json()).toEqual({
      authenticated: true,
      id: 'u1',
      sub: 'u1',
      username: 'ada@example.test',
      email: 'ada@example.test',
      name: 'Ada',
      picture: null,
      is_activated: true,
      email_verified: true,
    });
    // The stand-in answer is never cached as if the service had sent it.
    await settle();
    expect(getDesktopApiCache('/api/user')).toBeUndefined();
    expect(desktop.callsOf('desktop_put_api_cache')).toEqual([]);
    held.session = sessionFor('u1', 'tok', -60);
    await expect(fetch('/api/user')).rejects.toThrow('Load failed');
    await expect(fetch('/api/v2/trails')).rejects.toThrow('Load failed');
  });
});

describe('mandatory upgrade', () => {
  it('a 426 from the service publishes the requirement once and starts one update check', async () => {
    api.on('GET', '/api/v2/trails', json({}, 426));
    await fetch('/api/v2/trails');
    expect(held.updateStatus).toMatchObject({ mandatory_upgrade: true, state: 'idle', current_version: '0.1.0' });
    expect(held.updateChecks).toBe(1);
  });

  it('the upgrade header on a good answer counts too, keeping the published status', async () => {
    held.updateStatus = { state: 'up_to_date', current_version: '1.0.0', mandatory_upgrade: false };
    api.on('POST', '/api/v2/trails', json({}, 200, { 'X-Desktop-Upgrade-Required': '1' }));
    await fetch('/api/v2/trails', { method: 'POST' });
    expect(held.updateStatus).toEqual({ state: 'up_to_date', current_version: '1.0.0', mandatory_upgrade: true });
  });

  it.each([
    ['GET', '/api/v2/saved/items', true],
    ['POST', '/api/v2/changes/batch-hydrate', true],
    ['GET', '/api/user', true],
    ['GET', '/api/auth/desktop-config', false],
    ['POST', '/api/auth/desktop-code-exchange', false],
    ['GET', '/api/v2/desktop/releases/latest.json', false],
  ])('while it is pending, %s %s is blocked: %s', async (method, path, blocked) => {
    held.updateStatus = { state: 'idle', mandatory_upgrade: true };
    api.on(method, path, json({ reached: true }));
    const answer = await fetch(path, { method });
    if (blocked) {
      expect(answer.status).toBe(426);
      expect(answer.headers.get('X-Desktop-Upgrade-Required')).toBe('1');
      expect(await answer.text()).toBe('{"error":"desktop_upgrade_required"}');
      expect(api.requests).toHaveLength(0);
    } else {
      expect(await answer.json()).toEqual({ reached: true });
    }
  });
});
