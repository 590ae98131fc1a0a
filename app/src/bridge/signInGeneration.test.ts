// Answers that arrive after a sign-in change: the real session, wrapper and
// caches, with the service and the native store answering late.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeDesktop, storeRows } from '../../test/fakeDesktop';
import { FakeApi, json, serviceItem } from '../../test/fakeApi';
import { freshPage, recordWindowEvents } from '../../test/freshPage';

const API = 'https://api.example.test';
const NOW_S = Math.floor(Date.now() / 1000);
const alice = { token: 'tok-a', user_id: 'alice', expires_at: NOW_S + 3600 };
const bob = { token: 'tok-b', user_id: 'bob', expires_at: NOW_S + 3600 };

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

// The native store with its keyring entry, and the cache commands.
function nativeStore() {
  const keyring: { session: Record<string, unknown> | null } = { session: null };
  const desktop = new FakeDesktop()
    .on('desktop_auth_get_session', () => keyring.session)
    .on('desktop_auth_set_session', (args) => {
      keyring.session = args.session as Record<string, unknown>;
      return args.session;
    })
    .on('desktop_auth_clear_session', () => {
      keyring.session = null;
      return null;
    })
    .on('desktop_put_api_cache', null)
    .on('desktop_delete_api_cache_prefix', 0)
    .on('desktop_apply_changes_and_hydrate', { upserted_count: 1, deleted_count: 0, committed_cursor: null })
    .on('desktop_list_library_items', storeRows([]))
    .on('desktop_get_all_api_cache', [{ cache_key: '/api/v2/trails', body_json: '["of alice"]', updated_at_ms: 1 }])
    .install({ isDesktop: true, apiOrigin: API });
  return { desktop, keyring };
}

// The keyring writes among the calls.
function authCalls(desktop: FakeDesktop): string[] {
  return desktop.calls
    .map((call) => call.name)
    .filter((name) => name === 'desktop_auth_set_session' || name === 'desktop_auth_clear_session');
}

async function signedInAs(session: typeof alice) {
  const native = nativeStore();
  const fresh = await freshPage();
  await fresh.bridge.setDesktopAuthSession(session);
  fresh.bridge.installDesktopFetchAccelerator();
  events.seen.length = 0;
  return { ...native, ...fresh };
}

let api: FakeApi;
let events: ReturnType<typeof recordWindowEvents>;

beforeEach(() => {
  events = recordWindowEvents(['corvenly:desktop-auth-changed']);
  api = new FakeApi().on('POST', '/api/session/logout', json({ ok: true })).install();
});
afterEach(() => {
  events.stop();
  api.uninstall();
});

describe('answers that arrive after a sign-in change', () => {
  it('after a sign-out, a late answer with a refreshed token neither signs in again nor is kept', async () => {
    const { desktop, keyring, bridge, runtime } = await signedInAs(alice);
    api.on('GET', '/api/v2/trails', json(['of alice'], 200, { 'X-Auth-Token': 'tok-a2' }));
    const release = api.hold('GET', '/api/v2/trails');
    const late = fetch('/api/v2/trails');
    await settle();
    await bridge.logoutDesktopSession();
    release();
    expect(await (await late).json()).toEqual(['of alice']);
    await settle();

    expect(bridge.getDesktopAuthSession()).toBeNull();
    expect(runtime.peekDesktopAuthToken()).toBeNull();
    expect(keyring.session).toBeNull();
    expect(authCalls(desktop).filter((name) => name === 'desktop_auth_set_session')).toHaveLength(1);
    expect(events.seen.map((event) => (event.detail as { reason: string }).reason)).toEqual(['logout']);
    expect(bridge.getDesktopApiCache('/api/v2/trails')).toBeUndefined();
    expect(desktop.callsOf('desktop_put_api_cache')).toEqual([]);
  });

  it("after a switch to another person, the first one's late answer and token go nowhere", async () => {
    const { desktop, keyring, bridge, runtime } = await signedInAs(alice);
    const path = '/api/v2/saved/items/i1';
    api.on('GET', path, (request) =>
      request.headers.authorization === 'Bearer tok-a'
        ? json(serviceItem('i1', { title: 'of alice' }), 200, { 'X-Auth-Token': 'tok-a2' })
        : json(serviceItem('i1', { title: 'of bob' })),
    );
    const release = api.hold('GET', path);
    const late = fetch(path);
    await settle();
    await bridge.setDesktopAuthSession(bob);
    // Bob's read of the same item does not wait for Alice's request.
    const forBob = fetch(path);
    await settle();
    release();
    await late;
    const answer = await forBob;
    expect(answer.headers.get('X-Corvenly-Desktop-Cache')).toBeNull();
    expect(await answer.json()).toMatchObject({ title: 'of bob' });
    await settle();

    expect(bridge.getDesktopAuthSession()).toMatchObject({ user_id: 'bob', token: 'tok-b' });
    expect(runtime.peekDesktopAuthToken()).toBe('tok-b');
    expect(keyring.session).toMatchObject({ user_id: 'bob', token: 'tok-b' });
    expect(runtime.peekDesktopHotItem('i1')).toMatchObject({ title: 'of bob' });
    const kept = [
      ...desktop.callsOf('desktop_put_api_cache').map((args) => String(args.bodyJson)),
      ...desktop.callsOf('desktop_apply_changes_and_hydrate').map((args) => JSON.stringify(args)),
    ];
    expect(kept.length).toBeGreaterThan(0);
    expect(kept.filter((text) => text.includes('of alice'))).toEqual([]);
    expect(desktop.callsOf('desktop_apply_changes_and_hydrate').map((args) => args.userId)).toEqual(['bob']);
  });

  it('a refreshed token on the answer to the sign-out request signs nobody in', async () => {
    const { keyring, bridge } = await signedInAs(alice);
    api.on('POST', '/api/session/logout', json({ ok: true }, 200, { 'X-Auth-Token': 'tok-again' }));
    await bridge.logoutDesktopSession();
    await settle();
    expect(api.requestsTo('/api/session/logout')).toHaveLength(1);
    expect(bridge.getDesktopAuthSession()).toBeNull();
    expect(keyring.session).toBeNull();
    expect(events.seen.map((event) => (event.detail as { reason: string }).reason)).toEqual(['logout']);
  });

  it('a silent refresh still being stored when sign-out starts neither comes back nor stays in the keyring', async () => {
    const { desktop, keyring, bridge, runtime } = await signedInAs(alice);
    api.on('POST', '/api/v2/trails', json({}, 200, { 'X-Auth-Token': 'tok-a2' }));
    const releaseStore = desktop.hold('desktop_auth_set_session');
    await fetch('/api/v2/trails', { method: 'POST' });
    await settle();
    expect(bridge.getDesktopAuthSession()?.token).toBe('tok-a2');
    const signingOut = bridge.logoutDesktopSession();
    await settle();
    // The clear waits for the store that started first.
    expect(authCalls(desktop).at(-1)).toBe('desktop_auth_set_session');
    releaseStore();
    await signingOut;
    await settle();

    expect(authCalls(desktop).slice(-2)).toEqual(['desktop_auth_set_session', 'desktop_auth_clear_session']);
    expect(keyring.session).toBeNull();
    expect(bridge.getDesktopAuthSession()).toBeNull();
    expect(runtime.peekDesktopAuthToken()).toBeNull();
    expect(events.seen.map((event) => (event.detail as { reason: string }).reason)).toEqual(['logout']);
  });

  it("a refresh still being stored when another person signs in is never held nor kept as theirs", async () => {
    const { desktop, keyring, bridge, runtime } = await signedInAs(alice);
    api.on('POST', '/api/v2/trails', json({}, 200, { 'X-Auth-Token': 'tok-a2' }));
    const releaseStore = desktop.hold('desktop_auth_set_session');
    await fetch('/api/v2/trails', { method: 'POST' });
    await settle();
    const releaseClear = desktop.hold('desktop_auth_clear_session');
    const switching = bridge.setDesktopAuthSession(bob);
    releaseStore();
    await settle();
    // Alice's store has finished; Bob's clear is still running: the window
    // still shows Alice, and no request carries either token.
    expect(bridge.getDesktopAuthSession()).toMatchObject({ user_id: 'alice' });
    expect(runtime.peekDesktopAuthToken()).toBeNull();
    releaseClear();
    await switching;
    expect(keyring.session).toMatchObject({ user_id: 'bob', token: 'tok-b' });
    expect(bridge.getDesktopAuthSession()).toMatchObject({ user_id: 'bob', token: 'tok-b' });
    expect(runtime.peekDesktopAuthToken()).toBe('tok-b');
  });

  it("the boot preload of the native store, answered after a switch, fills nothing", async () => {
    const { desktop, bridge } = await signedInAs(alice);
    const release = desktop.hold('desktop_get_all_api_cache');
    const preload = bridge.loadDesktopSqliteCacheIntoMemory();
    await settle();
    await bridge.setDesktopAuthSession(bob);
    release();
    await preload;
    expect(bridge.getDesktopApiCache('/api/v2/trails')).toBeUndefined();
  });

  it("a saved-items list fetched before a switch is not kept as the next person's", async () => {
    const { bridge, runtime } = await signedInAs(alice);
    let answer!: (page: { items: unknown[]; total: number; has_more: boolean }) => void;
    const fetcher = () => new Promise<{ items: never[]; total: number; has_more: boolean }>((resolve) => (answer = resolve as never));
    const reading = bridge.desktopGetItems({}, 'limit=50', fetcher);
    await settle();
    await bridge.setDesktopAuthSession(bob);
    answer({ items: [serviceItem('a1', { title: 'of alice' })], total: 1, has_more: false });
    // Nor given back to whoever asked.
    await expect(reading).rejects.toMatchObject({ name: 'SignInChangedError' });
    expect(runtime.peekDesktopHotList('limit=50')).toBeUndefined();
    expect(runtime.peekDesktopHotItem('a1')).toBeUndefined();
  });
});
