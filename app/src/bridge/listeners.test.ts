// Each test is a page whose listeners are installed in it; the harness
// takes them away after it.
import { afterEach, describe, expect, it } from 'vitest';
import { installDesktopBridgeListeners } from '.';
import { peekDesktopUpdateStatus } from '../desktopRuntime';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json } from '../../test/fakeApi';
import { freshPage, recordWindowEvents } from '../../test/freshPage';

const API = 'https://api.example.test';
const FIRST = 'corvenly://auth-callback?code=c1&state=s1';
const SECOND = 'corvenly://auth-callback?code=c2&state=s2';

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function callback(detail: unknown): void {
  window.dispatchEvent(new CustomEvent('corvenly:auth-callback', { detail }));
}

function pendingCallbacks(): unknown[] {
  return (window as unknown as { __CORVENLY_PENDING_AUTH_CALLBACKS__: unknown[] }).__CORVENLY_PENDING_AUTH_CALLBACKS__;
}

let api: FakeApi;
const verified = deferred<unknown>();
const desktop = new FakeDesktop()
  .on('desktop_auth_verify_deep_link', () => verified.promise)
  .on('desktop_auth_set_session', (args) => args.session)
  .on('desktop_auth_clear_session', null)
  .on('desktop_auth_start_pkce', { opened_system_browser: true });

afterEach(() => api?.uninstall());

function install(): void {
  desktop.install({ isDesktop: true, apiOrigin: API });
  api = new FakeApi()
    .on('POST', '/api/auth/desktop-code-exchange', json({ token: 'tok', user: { sub: 'u1', name: 'Una' } }))
    .on('GET', '/api/auth/desktop-config', json({}, 404))
    .install();
  installDesktopBridgeListeners();
}

describe('sign-in callbacks', () => {
  it('one waiting in the pending array and again as events completes once; installed again, nothing is drained twice', async () => {
    (window as unknown as Record<string, unknown>).__CORVENLY_PENDING_AUTH_CALLBACKS__ = [`  ${FIRST}  `, '   ', 7];
    const changed = recordWindowEvents(['corvenly:desktop-auth-changed']);
    install();
    expect(pendingCallbacks()).toEqual([]);
    pendingCallbacks().push(SECOND);
    installDesktopBridgeListeners();
    expect(pendingCallbacks()).toEqual([SECOND]);
    pendingCallbacks().length = 0;
    callback({ url: FIRST });
    callback(FIRST);
    verified.resolve({ code: 'c1', code_verifier: 'v1' });
    await expect.poll(() => changed.seen.length).toBe(1);
    changed.stop();
    expect(desktop.callsOf('desktop_auth_verify_deep_link')).toEqual([{ callbackUrl: FIRST }]);
    expect(api.requestsTo('/api/auth/desktop-code-exchange')).toHaveLength(1);
    expect(changed.seen[0].detail).toMatchObject({ reason: 'login', session: { user_id: 'u1', name: 'Una' } });
  });

  it('a page evaluated anew hears a callback alone: the earlier page\'s listeners are gone', async () => {
    const exchange = new FakeApi()
      .on('POST', '/api/auth/desktop-code-exchange', json({ token: 'tok2', user: { sub: 'u2' } }))
      .on('GET', '/api/auth/desktop-config', json({}, 404));
    const shell = new FakeDesktop()
      .on('desktop_auth_verify_deep_link', { code: 'c3', code_verifier: 'v3' })
      .on('desktop_auth_set_session', (args) => args.session)
      .on('desktop_auth_get_session', null);
    shell.install({ isDesktop: true, apiOrigin: API });
    api = exchange.install();
    (await freshPage()).bridge.installDesktopBridgeListeners();
    const { bridge } = await freshPage();
    bridge.installDesktopBridgeListeners();
    const changed = recordWindowEvents(['corvenly:desktop-auth-changed']);
    callback('corvenly://auth-callback?code=c3&state=s3');
    // The page shown now is the one signed in.
    await expect.poll(() => bridge.getDesktopAuthSession()?.user_id).toBe('u2');
    changed.stop();
    expect(changed.seen).toHaveLength(1);
    expect(shell.callsOf('desktop_auth_verify_deep_link')).toHaveLength(1);
    expect(exchange.requestsTo('/api/auth/desktop-code-exchange')).toHaveLength(1);
  });

  it('a failed completion is reported with the error event', async () => {
    install();
    desktop.reject('desktop_auth_verify_deep_link', 'No pending desktop sign-in attempt found');
    const errors = recordWindowEvents(['corvenly:desktop-auth-error']);
    callback({ url: SECOND });
    await expect.poll(() => errors.seen.length).toBe(1);
    errors.stop();
    expect((errors.seen[0].detail as { error: Error }).error.message).toBe('No pending desktop sign-in attempt found');
  });

  it('an event without a URL does nothing', () => {
    install();
    const before = desktop.calls.length;
    callback({});
    callback('');
    callback(null);
    expect(desktop.calls.length).toBe(before);
  });
});

describe('pushed update status', () => {
  it('publishes the normalised detail', () => {
    install();
    window.dispatchEvent(
      new CustomEvent('corvenly:desktop-update-status', {
        detail: { state: 'ready', auto_download: false, preferences: { auto_download: false, channel: 'nightly' } },
      }),
    );
    expect(peekDesktopUpdateStatus()).toMatchObject({ state: 'ready', preferences: { auto_download: false, channel: 'stable' } });
    window.dispatchEvent(new CustomEvent('corvenly:desktop-update-status'));
    expect(peekDesktopUpdateStatus()?.state).toBe('ready');
  });
});

describe('sign-in, sign-up and sign-out links', () => {
  // Whether the page would have navigated, and what the shell was asked.
  function click(href: string, inner = false): { navigated: boolean; commands: string[] } {
    const before = desktop.calls.length;
    const anchor = document.createElement('a');
    anchor.setAttribute('href', href);
    const span = document.createElement('span');
    anchor.append(span);
    document.body.append(anchor);
    let navigated = false;
    const observe = (event: Event) => {
      navigated = !event.defaultPrevented;
      event.preventDefault(); // jsdom cannot navigate
    };
    window.addEventListener('click', observe);
    (inner ? span : anchor).click();
    window.removeEventListener('click', observe);
    anchor.remove();
    return { navigated, commands: desktop.calls.slice(before).map((call) => call.name) };
  }

  it.each<[string, 'login' | 'signup' | 'logout' | null]>([
    ['/login', 'login'],
    ['/login?returnTo=%2Flibrary', 'login'],
    ['/signup', 'signup'],
    ['/signup?ref=newsletter', 'signup'],
    ['/logout', 'logout'],
    ['/logout?next=/', 'logout'],
    ['/logouts', null],
    ['/library', null],
    ['https://corvenly.com/login', null],
    ['#login', null],
  ])('%s inside the shell -> %s', async (href, action) => {
    install();
    const { navigated } = click(href, href === '/signup');
    expect(navigated).toBe(action === null);
    if (action === 'login' || action === 'signup') {
      await expect.poll(() => desktop.callsOf('desktop_auth_start_pkce').length).toBeGreaterThan(0);
      expect(desktop.callsOf('desktop_auth_start_pkce').at(-1)).toMatchObject({ screenHint: action });
      desktop.calls.length = 0;
    }
    if (action === 'logout') {
      await expect.poll(() => desktop.callsOf('desktop_auth_clear_session').length).toBe(1);
      desktop.calls.length = 0;
    }
  });

  it('in a browser the links navigate as usual', () => {
    const { navigated, commands } = click('/signup?ref=newsletter');
    expect(navigated).toBe(true);
    expect(commands).toEqual([]);
  });
});
