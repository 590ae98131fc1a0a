import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json } from '../../test/fakeApi';
import { freshPage, recordWindowEvents } from '../../test/freshPage';
import { BUILT_IN_AUTH_PROVIDER_HOST, BUILT_IN_DESKTOP_CLIENT_ID } from './signin';

const API = 'https://api.example.test';
const NOW_S = Date.parse('2026-03-01T12:00:00Z') / 1000;
const CALLBACK = 'corvenly://auth-callback?code=c1&state=s1';

let api: FakeApi;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW_S * 1000);
  api = new FakeApi().install();
});
afterEach(() => {
  api.uninstall();
  vi.useRealTimers();
});

function starter() {
  return new FakeDesktop().on('desktop_auth_start_pkce', { authorize_url: 'https://idp/authorize', opened_system_browser: true });
}

describe('startDesktopPkceLogin', () => {
  const config = { auth0_domain: 'tenant.idp.example', client_id: 'configured-client', redirect_uri: 'corvenly://auth-callback' };
  it.each<{
    name: string;
    options: Record<string, unknown>;
    answer: Response | null;
    sent: Record<string, unknown>;
    asked: number;
  }>([
    {
      name: 'both given: no config request',
      options: { auth0Domain: 'given.idp', clientId: 'given-client', screenHint: 'signup' },
      answer: json(config),
      sent: { auth0Domain: 'given.idp', clientId: 'given-client', connection: null, screenHint: 'signup' },
      asked: 0,
    },
    {
      name: 'none given: the service configuration',
      options: { connection: 'google' },
      answer: json(config),
      sent: { auth0Domain: 'tenant.idp.example', clientId: 'configured-client', connection: 'google', screenHint: null },
      asked: 1,
    },
    {
      name: 'only the domain given: the configuration supplies both',
      options: { auth0Domain: 'given.idp' },
      answer: json(config),
      sent: { auth0Domain: 'tenant.idp.example', clientId: 'configured-client' },
      asked: 1,
    },
    {
      name: 'only the client given: the configuration supplies both',
      options: { clientId: 'given-client' },
      answer: json(config),
      sent: { auth0Domain: 'tenant.idp.example', clientId: 'configured-client' },
      asked: 1,
    },
    {
      name: 'only the domain given, configuration fails: the given domain and the built-in client',
      options: { auth0Domain: 'given.idp' },
      answer: json({ detail: 'down' }, 503),
      sent: { auth0Domain: 'given.idp', clientId: BUILT_IN_DESKTOP_CLIENT_ID },
      asked: 1,
    },
    {
      name: 'configuration fails: built-in values',
      options: {},
      answer: json({ detail: 'down' }, 503),
      sent: { auth0Domain: BUILT_IN_AUTH_PROVIDER_HOST, clientId: BUILT_IN_DESKTOP_CLIENT_ID },
      asked: 1,
    },
    {
      name: 'configuration without a client id: built-in values for both',
      options: {},
      answer: json({ auth0_domain: 'tenant.idp.example' }),
      sent: { auth0Domain: BUILT_IN_AUTH_PROVIDER_HOST, clientId: BUILT_IN_DESKTOP_CLIENT_ID },
      asked: 1,
    },
    {
      name: 'the legacy client id from the service: the built-in one',
      options: {},
      answer: json({ auth0_domain: 'tenant.idp.example', client_id: 'corvenly-desktop' }),
      sent: { auth0Domain: 'tenant.idp.example', clientId: BUILT_IN_DESKTOP_CLIENT_ID },
      asked: 1,
    },
    {
      name: 'the legacy client id given: the built-in one',
      options: { auth0Domain: 'given.idp', clientId: 'corvenly-desktop' },
      answer: null,
      sent: { auth0Domain: 'given.idp', clientId: BUILT_IN_DESKTOP_CLIENT_ID },
      asked: 0,
    },
    {
      name: 'the configuration cannot be reached: built-in values',
      options: {},
      answer: null,
      sent: { auth0Domain: BUILT_IN_AUTH_PROVIDER_HOST, clientId: BUILT_IN_DESKTOP_CLIENT_ID },
      asked: 1,
    },
  ])('$name', async ({ options, answer, sent, asked }) => {
    const desktop = starter().install({ isDesktop: true, apiOrigin: API });
    api.on('GET', '/api/auth/desktop-config', answer ?? (() => Promise.reject(new TypeError('Failed to fetch'))));
    const { bridge } = await freshPage();
    await bridge.startDesktopPkceLogin(options);
    expect(desktop.callsOf('desktop_auth_start_pkce')).toEqual([expect.objectContaining(sent)]);
    expect(api.requestsTo('/api/auth/desktop-config')).toHaveLength(asked);
    if (asked) expect(api.requests[0].url).toBe(API + '/api/auth/desktop-config');
  });

  it('keeps a fetched configuration for later sign-ins', async () => {
    const desktop = starter().install();
    api.on('GET', '/api/auth/desktop-config', json(config));
    const { bridge } = await freshPage();
    await bridge.startDesktopPkceLogin();
    await bridge.startDesktopPkceLogin({ screenHint: 'login' });
    expect(api.requests).toHaveLength(1);
    expect(desktop.callsOf('desktop_auth_start_pkce')[1]).toMatchObject({ auth0Domain: 'tenant.idp.example', screenHint: 'login' });
  });

  it('answers null in a browser', async () => {
    const { bridge } = await freshPage();
    await expect(bridge.startDesktopPkceLogin()).resolves.toBeNull();
    expect(api.requests).toEqual([]);
  });

  it('the built-in provider matches the program\'s own build settings', () => {
    expect(BUILT_IN_AUTH_PROVIDER_HOST).toMatch(/^(?=.{16}$)[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/);
    expect(BUILT_IN_DESKTOP_CLIENT_ID).toMatch(/^[A-Za-z0-9]{32}$/);
  });
});

describe('completeDesktopDeepLinkAuth', () => {
  function signingIn(verified: unknown = { code: 'c1', code_verifier: 'v1', redirect_uri: 'corvenly://auth-callback', api_origin: API }) {
    return new FakeDesktop()
      .on('desktop_auth_verify_deep_link', verified)
      .on('desktop_auth_set_session', (args) => args.session)
      .install({ isDesktop: true, apiOrigin: API });
  }

  it('exchanges the verified code and signs the person in', async () => {
    const desktop = signingIn();
    api.on('POST', '/api/auth/desktop-code-exchange', json({ token: 'tok', expires_in: 3600, user: { sub: 'auth0|7', email: 'p@example.test', name: 'Pat' } }));
    const events = recordWindowEvents(['corvenly:desktop-auth-changed']);
    const { bridge, runtime } = await freshPage();
    const session = await bridge.completeDesktopDeepLinkAuth(CALLBACK);
    events.stop();
    expect(desktop.callsOf('desktop_auth_verify_deep_link')).toEqual([{ callbackUrl: CALLBACK }]);
    const [exchange] = api.requestsTo('/api/auth/desktop-code-exchange');
    expect(exchange).toMatchObject({ url: API + '/api/auth/desktop-code-exchange', method: 'POST', headers: { 'content-type': 'application/json' } });
    expect(JSON.parse(exchange.body!)).toEqual({ code: 'c1', code_verifier: 'v1', redirect_uri: 'corvenly://auth-callback' });
    expect(session).toEqual({
      token: 'tok',
      user_id: 'auth0|7',
      expires_at: NOW_S + 3600,
      expires_at_ms: (NOW_S + 3600) * 1000,
      email: 'p@example.test',
      name: 'Pat',
      picture: null,
    });
    expect(desktop.callsOf('desktop_auth_set_session')).toEqual([{ session }]);
    expect(runtime.peekDesktopAuthToken()).toBe('tok');
    expect(events.seen).toEqual([{ name: 'corvenly:desktop-auth-changed', detail: { session, reason: 'login' } }]);
  });

  it('without expires_in the session lasts thirty days; without a sub the user is "desktop-user"', async () => {
    signingIn({ code: 'c1', code_verifier: 'v1' });
    api.on('POST', '/api/auth/desktop-code-exchange', json({ token: 'tok', user: {} }));
    const { bridge } = await freshPage();
    const session = await bridge.completeDesktopDeepLinkAuth(CALLBACK);
    expect(session).toMatchObject({ user_id: 'desktop-user', expires_at: NOW_S + 2_592_000 });
    expect(JSON.parse(api.requests[0].body!).redirect_uri).toBe('corvenly://auth-callback');
  });

  it.each<[string, unknown, Response | null, string]>([
    ['a verified answer without a verifier', { code: 'c1' }, null, 'Invalid or expired desktop authentication callback'],
    ['a refused exchange with a detail', { code: 'c', code_verifier: 'v' }, json({ detail: 'Invalid authorization code' }, 400), 'Invalid authorization code'],
    ['a refused exchange without one', { code: 'c', code_verifier: 'v' }, new Response('gateway', { status: 502 }), 'Desktop authentication exchange failed'],
    ['an exchange that answers no token', { code: 'c', code_verifier: 'v' }, json({ user: { sub: 'x' } }), 'Desktop authentication exchange failed'],
  ])('%s fails and stores nothing', async (_name, verified, exchange, message) => {
    const desktop = signingIn(verified);
    if (exchange) api.on('POST', '/api/auth/desktop-code-exchange', exchange);
    const { bridge } = await freshPage();
    await expect(bridge.completeDesktopDeepLinkAuth(CALLBACK)).rejects.toThrow(message);
    expect(desktop.callsOf('desktop_auth_set_session')).toEqual([]);
    expect(bridge.getDesktopAuthSession()).toBeNull();
  });

  it.each([
    ['the code exchange', 'POST', '/api/auth/desktop-code-exchange'],
    ['the sign-in configuration', 'GET', '/api/auth/desktop-config'],
  ])('%s that the service never answers ends after 30 s in words; a new attempt goes ahead', async (_name, method, path) => {
    vi.useFakeTimers({ now: NOW_S * 1000 });
    const desktop = signingIn().on('desktop_auth_start_pkce', { authorize_url: 'https://idp/authorize', opened_system_browser: true });
    api.on('POST', '/api/auth/desktop-code-exchange', json({ token: 'tok', expires_in: 3600, user: { sub: 'u' } }));
    const release = api.hold(method, path);
    const { bridge } = await freshPage();
    const attempt =
      path === '/api/auth/desktop-config' ? bridge.startDesktopPkceLogin() : bridge.completeDesktopDeepLinkAuth(CALLBACK);
    const settled = vi.fn();
    attempt.then(settled, settled);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    if (path === '/api/auth/desktop-config') {
      // Without the service's configuration the built-in provider stands in.
      await expect(attempt).resolves.toMatchObject({ opened_system_browser: true });
      expect(desktop.callsOf('desktop_auth_start_pkce')[0]).toMatchObject({ auth0Domain: BUILT_IN_AUTH_PROVIDER_HOST });
    } else {
      await expect(attempt).rejects.toThrow(/^Corvenly did not answer in time$/);
      expect(bridge.getDesktopAuthSession()).toBeNull();
      release();
      await expect(bridge.completeDesktopDeepLinkAuth(CALLBACK)).resolves.toMatchObject({ user_id: 'u' });
    }
  });

  it('passes the native verification failure on', async () => {
    new FakeDesktop().reject('desktop_auth_verify_deep_link', 'PKCE state mismatch on auth callback').install();
    const { bridge } = await freshPage();
    await expect(bridge.completeDesktopDeepLinkAuth(CALLBACK)).rejects.toThrow(/^PKCE state mismatch on auth callback$/);
  });
});
