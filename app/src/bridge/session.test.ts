import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { normalizeDesktopSession } from './session';
import { FakeDesktop, KEYRING_SAVE_FAILED, NativeSignIn, UNFINISHED_SIGN_OUT, type KeptSession } from '../../test/fakeDesktop';
import { FakeApi, json } from '../../test/fakeApi';
import { freshPage, recordWindowEvents } from '../../test/freshPage';

vi.mock('./passState', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./passState')>()),
  resetInventoryState: vi.fn(),
}));

const API = 'https://api.example.test';
const NOW_S = Date.parse('2026-03-01T12:00:00Z') / 1000;
const EVENTS = ['corvenly:desktop-auth-changed', 'corvenly:desktop-session-persistence'];

const alice = { token: 'tok-a', user_id: 'alice', expires_at: NOW_S + 3600, email: 'a@example.test', name: 'Alice', picture: null };
const bob = { token: 'tok-b', user_id: 'bob', expires_at: NOW_S + 3600, email: null, name: 'Bob', picture: null };

async function page() {
  const fresh = await freshPage();
  const cache = await import('./apiCache');
  const sync = await import('./passState');
  const session = await import('./session');
  return { ...fresh, cache, sync, session };
}

// The native side, answering the sign-in commands as the program does.
function computer(signedIn: KeptSession | null = null) {
  const native = new NativeSignIn(new FakeDesktop(), signedIn);
  native.desktop.on('desktop_delete_api_cache_prefix', 0);
  return native;
}

function nativeStore(signedIn: KeptSession | null = null) {
  return computer(signedIn).desktop;
}

// The sign-in commands among the calls (cache deletions left out).
function authCalls(desktop: FakeDesktop): string[] {
  return desktop.calls.map((call) => call.name).filter((name) => name.startsWith('desktop_auth_'));
}

function deletedPrefixes(desktop: FakeDesktop): unknown[] {
  return desktop.callsOf('desktop_delete_api_cache_prefix').map((args) => args.prefix);
}

let events: ReturnType<typeof recordWindowEvents>;
let api: FakeApi;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW_S * 1000);
  events = recordWindowEvents(EVENTS);
  api = new FakeApi().on('POST', '/api/session/logout', json({ ok: true })).install();
});
afterEach(() => {
  events.stop();
  api.uninstall();
  vi.useRealTimers();
});

describe('normalizeDesktopSession', () => {
  const base = { token: 't', user_id: 'u' };
  it.each<[string, Record<string, unknown> | null, Record<string, unknown> | null]>([
    ['no token', { user_id: 'u' }, null],
    ['no user id', { token: 't' }, null],
    ['empty token', { token: '', user_id: 'u' }, null],
    ['not an object', null, null],
    ['seconds kept', { ...base, expires_at: 1_700_000_000 }, { expires_at: 1_700_000_000, expires_at_ms: 1_700_000_000_000 }],
    ['milliseconds only', { ...base, expires_at_ms: 1_700_000_000_000 }, { expires_at: 1_700_000_000, expires_at_ms: 1_700_000_000_000 }],
    ['expires_at given in milliseconds', { ...base, expires_at: 1_700_000_000_000 }, { expires_at: 1_700_000_000, expires_at_ms: 1_700_000_000_000 }],
    ['small expires_at_ms taken as seconds', { ...base, expires_at_ms: 1_700_000_000 }, { expires_at: 1_700_000_000, expires_at_ms: 1_700_000_000 }],
    ['expires_at wins over expires_at_ms', { ...base, expires_at: 1_800_000_000, expires_at_ms: 5 }, { expires_at: 1_800_000_000, expires_at_ms: 5 }],
    ['no expiry: thirty days from now', { ...base }, { expires_at: NOW_S + 2_592_000, expires_at_ms: (NOW_S + 2_592_000) * 1000 }],
    ['zero expiry (unknown): thirty days', { ...base, expires_at_ms: 0 }, { expires_at: NOW_S + 2_592_000, expires_at_ms: 0 }],
    ['profile fields kept, missing ones null', { ...base, email: 'e@x', name: 7 }, { email: 'e@x', name: null, picture: null }],
  ])('%s', (_name, input, expected) => {
    const session = normalizeDesktopSession(input);
    if (expected === null) expect(session).toBeNull();
    else expect(session).toMatchObject({ token: 't', user_id: 'u', ...expected });
  });
});

describe('loadDesktopAuthSession', () => {
  it('answers null in a browser without asking anything', async () => {
    const { bridge } = await page();
    await expect(bridge.loadDesktopAuthSession()).resolves.toBeNull();
  });

  it('shares a load in flight, holds the result and publishes its token', async () => {
    const desktop = nativeStore({ ...alice, expires_at: undefined, expires_at_ms: (NOW_S + 60) * 1000 }).install();
    const { bridge, runtime } = await page();
    const [first, second] = await Promise.all([bridge.loadDesktopAuthSession(), bridge.loadDesktopAuthSession()]);
    expect(first).toBe(second);
    expect(first).toMatchObject({ user_id: 'alice', expires_at: NOW_S + 60 });
    expect(desktop.callsOf('desktop_auth_get_session')).toHaveLength(1);
    expect(bridge.getDesktopAuthSession()).toBe(first);
    expect(runtime.peekDesktopAuthToken()).toBe('tok-a');
    await bridge.loadDesktopAuthSession();
    expect(desktop.callsOf('desktop_auth_get_session')).toHaveLength(1);
    await bridge.loadDesktopAuthSession(true);
    expect(desktop.callsOf('desktop_auth_get_session')).toHaveLength(2);
  });
});

describe('setDesktopAuthSession', () => {
  it('a first sign-in stores the session and announces a login', async () => {
    const desktop = nativeStore().install();
    const { bridge, runtime, cache, sync } = await page();
    runtime.storeMediaTickets({ '/api/media/a': 'ticket' }, 3600);
    cache.setDesktopApiCache('/api/v2/trails', '[]', false);
    const stored = await bridge.setDesktopAuthSession(alice);
    expect(stored).toMatchObject({ user_id: 'alice', expires_at_ms: alice.expires_at * 1000 });
    expect(authCalls(desktop)).toEqual(['desktop_auth_set_session']);
    expect(runtime.peekDesktopAuthToken()).toBe('tok-a');
    expect(runtime.peekMediaTicket('/api/media/a')).toBeNull();
    expect(cache.getDesktopApiCache('/api/v2/trails')).toBeUndefined();
    expect(deletedPrefixes(desktop)).toContain('/api/');
    expect(sync.resetInventoryState).toHaveBeenCalledTimes(1);
    expect(events.seen).toEqual([{ name: 'corvenly:desktop-auth-changed', detail: { session: stored, reason: 'login' } }]);
  });

  it('another user clears the native session first and announces an account switch', async () => {
    const desktop = nativeStore().install();
    const { bridge } = await page();
    await bridge.setDesktopAuthSession(alice);
    desktop.calls.length = 0;
    const stored = await bridge.setDesktopAuthSession(bob);
    expect(authCalls(desktop)).toEqual(['desktop_auth_clear_session', 'desktop_auth_set_session']);
    expect(deletedPrefixes(desktop)).toContain('/api/');
    expect(events.seen.at(-1)).toEqual({ name: 'corvenly:desktop-auth-changed', detail: { session: stored, reason: 'account-switch' } });
  });

  it('an account switch goes on when the native store cannot clear the previous session', async () => {
    const desktop = nativeStore().install();
    const { bridge } = await page();
    await bridge.setDesktopAuthSession(alice);
    desktop.reject('desktop_auth_clear_session', 'Failed to delete session from macOS Keychain');
    const stored = await bridge.setDesktopAuthSession(bob);
    expect(stored.user_id).toBe('bob');
    expect(desktop.callsOf('desktop_auth_set_session').at(-1)).toMatchObject({ session: { user_id: 'bob' } });
    expect(events.seen.at(-1)).toMatchObject({ detail: { reason: 'account-switch' } });
  });

  it('a silent refresh with the same token does nothing; with a new token it only stores', async () => {
    const desktop = nativeStore().install();
    const { bridge, runtime, cache, sync } = await page();
    await bridge.setDesktopAuthSession(alice);
    cache.setDesktopApiCache('/api/v2/trails', '[]', false);
    desktop.calls.length = 0;
    events.seen.length = 0;
    vi.mocked(sync.resetInventoryState).mockClear();

    await bridge.setDesktopAuthSession({ ...alice }, { silentTokenRefresh: true });
    expect(desktop.calls).toEqual([]);

    await bridge.setDesktopAuthSession({ ...alice, token: 'tok-a2' }, { silentTokenRefresh: true });
    expect(desktop.calls.map((call) => call.name)).toEqual(['desktop_auth_set_session']);
    expect(runtime.peekDesktopAuthToken()).toBe('tok-a2');
    expect(cache.getDesktopApiCache('/api/v2/trails')).toBeDefined();
    expect(sync.resetInventoryState).not.toHaveBeenCalled();
    expect(events.seen).toEqual([]);
  });

  it('a keyring that does not keep a new person signs nobody in, and says why', async () => {
    const native = computer();
    native.desktop.install();
    const { bridge, runtime } = await page();
    native.next('desktop_auth_set_session', 'refused');
    await expect(bridge.setDesktopAuthSession(alice)).rejects.toThrow(KEYRING_SAVE_FAILED);
    expect(bridge.getDesktopAuthSession()).toBeNull();
    expect(runtime.peekDesktopAuthToken()).toBeNull();
    expect(bridge.isDesktopSessionPersisted()).toBe(true);
    expect(events.seen).toEqual([]);
  });

  it("a keyring that does not keep the person's new token keeps it in memory and says so, once", async () => {
    const native = computer();
    native.desktop.install();
    const { bridge } = await page();
    await bridge.setDesktopAuthSession(alice);
    native.next('desktop_auth_set_session', 'refused');
    await bridge.setDesktopAuthSession({ ...alice, token: 'tok-a2' }, { silentTokenRefresh: true });
    expect(bridge.getDesktopAuthSession()?.token).toBe('tok-a2');
    expect(bridge.isDesktopSessionPersisted()).toBe(false);
    await bridge.setDesktopAuthSession({ ...alice, token: 'tok-a3' }, { silentTokenRefresh: true });
    expect(bridge.isDesktopSessionPersisted()).toBe(true);
    expect(events.seen.filter((e) => e.name === 'corvenly:desktop-session-persistence')).toEqual([
      { name: 'corvenly:desktop-session-persistence', detail: { persisted: false } },
      { name: 'corvenly:desktop-session-persistence', detail: { persisted: true } },
    ]);
  });
});

describe('logoutDesktopSession', () => {
  it('clears the native session, then the page, then ends the service session', async () => {
    const desktop = nativeStore().install({ isDesktop: true, apiOrigin: API });
    const { bridge, runtime } = await page();
    await bridge.setDesktopAuthSession(alice);
    events.seen.length = 0;
    await bridge.logoutDesktopSession();
    // What answers brought in while the keyring was cleared goes once more.
    const names = desktop.calls.map((call) => call.name);
    const cleared = names.lastIndexOf('desktop_auth_clear_session');
    expect(cleared).toBeGreaterThanOrEqual(0);
    expect(new Set(names.slice(cleared + 1))).toEqual(new Set(['desktop_delete_api_cache_prefix']));
    expect(bridge.getDesktopAuthSession()).toBeNull();
    expect(runtime.peekDesktopAuthToken()).toBeNull();
    expect(events.seen).toEqual([{ name: 'corvenly:desktop-auth-changed', detail: { session: null, reason: 'logout' } }]);
    expect(api.requestsTo('/api/session/logout')).toMatchObject([
      { url: API + '/api/session/logout', method: 'POST', headers: { authorization: 'Bearer tok-a' } },
    ]);
  });

  it('no request sent while the native store is cleared carries the token', async () => {
    const desktop = nativeStore().install({ isDesktop: true, apiOrigin: API });
    const { bridge, runtime, session } = await page();
    await bridge.setDesktopAuthSession(alice);
    const release = desktop.hold('desktop_auth_clear_session');
    const signingOut = bridge.logoutDesktopSession();
    await vi.waitFor(() => expect(authCalls(desktop)).toContain('desktop_auth_clear_session'));
    expect(runtime.peekDesktopAuthToken()).toBeNull();
    expect(session.desktopRequestToken()).toBeNull();
    expect(bridge.getDesktopAuthSession()?.user_id).toBe('alice');
    release();
    await signingOut;
    expect(runtime.peekDesktopAuthToken()).toBeNull();
  });

  it('a watched-folder pass asked for while the native store is cleared waits, and goes for nobody', async () => {
    const desktop = nativeStore().on('desktop_intake_pass', null).install({ isDesktop: true, apiOrigin: API });
    const { bridge } = await page();
    await bridge.setDesktopAuthSession(alice);
    await bridge.ingestDesktopWatchedFolder();
    const release = desktop.hold('desktop_auth_clear_session');
    const signingOut = bridge.logoutDesktopSession();
    await vi.waitFor(() => expect(authCalls(desktop)).toContain('desktop_auth_clear_session'));
    const pass = bridge.ingestDesktopWatchedFolder();
    const ended = expect(pass).rejects.toBeInstanceOf(bridge.SignInChangedError);
    release();
    await signingOut;
    await ended;
    expect(desktop.callsOf('desktop_intake_pass')).toMatchObject([{ token: 'tok-a' }]);
  });

  it('when the native store refuses, the person stays signed in and nothing is announced', async () => {
    nativeStore().reject('desktop_auth_clear_session', 'Failed to delete session from macOS Keychain').install();
    const { bridge, runtime, session } = await page();
    await bridge.setDesktopAuthSession(alice);
    events.seen.length = 0;
    await expect(bridge.logoutDesktopSession()).rejects.toThrow('Failed to delete session from macOS Keychain');
    expect(bridge.getDesktopAuthSession()?.user_id).toBe('alice');
    expect(runtime.peekDesktopAuthToken()).toBe('tok-a');
    expect(session.desktopRequestToken()).toBe('tok-a');
    expect(events.seen).toEqual([]);
    expect(api.requestsTo('/api/session/logout')).toEqual([]);
  });

  it('a clear that went ahead but for a keyring delete that may land yet signs the page out and says so', async () => {
    const native = computer();
    native.desktop.install({ isDesktop: true, apiOrigin: API });
    const { bridge, runtime, session } = await page();
    await bridge.setDesktopAuthSession(alice);
    events.seen.length = 0;
    native.next('desktop_auth_clear_session', 'may have happened');
    await expect(bridge.logoutDesktopSession()).rejects.toThrow(UNFINISHED_SIGN_OUT);
    expect(bridge.getDesktopAuthSession()).toBeNull();
    expect(runtime.peekDesktopAuthToken()).toBeNull();
    expect(session.desktopRequestToken()).toBeNull();
    expect(events.seen).toEqual([{ name: 'corvenly:desktop-auth-changed', detail: { session: null, reason: 'logout' } }]);
    expect(api.requestsTo('/api/session/logout')).toHaveLength(1);
  });

  it('a clear that does not answer in time: still signed in, the token back, and signed out once it answers done', async () => {
    vi.useFakeTimers({ now: NOW_S * 1000 });
    const desktop = nativeStore().install({ isDesktop: true, apiOrigin: API });
    const { bridge, runtime } = await page();
    await bridge.setDesktopAuthSession(alice);
    events.seen.length = 0;
    const release = desktop.hold('desktop_auth_clear_session');
    const signingOut = bridge.logoutDesktopSession();
    const failed = expect(signingOut).rejects.toThrow('Corvenly on this computer did not answer in time.');
    await vi.advanceTimersByTimeAsync(60_000);
    await failed;
    expect(bridge.getDesktopAuthSession()?.user_id).toBe('alice');
    expect(runtime.peekDesktopAuthToken()).toBe('tok-a');
    expect(events.seen).toEqual([]);
    release();
    await vi.waitFor(
      () => expect(events.seen).toEqual([{ name: 'corvenly:desktop-auth-changed', detail: { session: null, reason: 'logout' } }]),
      { timeout: 10000 },
    );
    expect(bridge.getDesktopAuthSession()).toBeNull();
    expect(runtime.peekDesktopAuthToken()).toBeNull();
    expect(api.requestsTo('/api/session/logout')).toHaveLength(1);
  });

  it('a service that never answers the sign-out request holds nothing', async () => {
    nativeStore().install();
    const { bridge } = await page();
    await bridge.setDesktopAuthSession(alice);
    api.on('POST', '/api/session/logout', () => new Promise<Response>(() => {}));
    await expect(bridge.logoutDesktopSession()).resolves.toBeUndefined();
    expect(api.requestsTo('/api/session/logout')).toHaveLength(1);
  });

  it('a service that cannot be reached does not stop the sign-out', async () => {
    nativeStore().install();
    const { bridge } = await page();
    await bridge.setDesktopAuthSession(alice);
    api.on('POST', '/api/session/logout', () => Promise.reject(new TypeError('Failed to fetch')));
    await expect(bridge.logoutDesktopSession()).resolves.toBeUndefined();
    expect(bridge.getDesktopAuthSession()).toBeNull();
  });
});
