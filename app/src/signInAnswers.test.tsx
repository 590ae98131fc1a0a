// One table over who is signed in: each sign-in command (clear, set,
// verify, get) with each way it answers, in each state of the page (signed
// out, Alice signed in, switching from Alice to Bob). The page runs on its
// real bridge, account menu and banner; the native side answers as the
// program does, failures included (NativeSignIn). After each row, and after
// the next start: the window, the native side and the next start show the
// same person; nothing is written or asked for a person who is not signed
// in natively, and every write carries its generation; nobody's rows sit
// beside another person's session; whoever was signing in is signed in, or
// told why not.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { FakeDesktop, NativeSignIn, type KeptSession, type NativeAnswer } from '../test/fakeDesktop';
import { FakeApi, json } from '../test/fakeApi';
import { freshPage } from '../test/freshPage';

const API = 'https://api.example.test';
const NOW = Date.parse('2026-03-01T12:00:00Z');
const person = (id: string, name: string): KeptSession => ({
  token: `tok-${id}`,
  user_id: id,
  email: null,
  name,
  picture: null,
  expires_at: NOW / 1000 + 86400,
});
const alice = person('alice', 'Alice');
const bob = person('bob', 'Bob');
const carol = person('carol', 'Carol');
const PERSON_OF_NAME: Record<string, string> = { Alice: 'alice', Bob: 'bob', Carol: 'carol' };
const PERSON_OF_TOKEN: Record<string, string> = { 'tok-alice': 'alice', 'tok-alice-2': 'alice', 'tok-bob': 'bob', 'tok-carol': 'carol' };

type State = 'signed out' | 'signed in' | 'switching';
type Command = 'clear' | 'set' | 'verify' | 'get';
const COMMAND: Record<Command, string> = {
  clear: 'desktop_auth_clear_session',
  set: 'desktop_auth_set_session',
  verify: 'desktop_auth_verify_deep_link',
  get: 'desktop_auth_get_session',
};
// The page's bound for each.
const BOUND: Record<Command, number> = { clear: 60_000, set: 20_000, verify: 20_000, get: 20_000 };

const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

// Who is signed in once the row has played out, for each answer (a verify
// has no keyring call that could stop half-way, nor has a read).
type Expected = Partial<Record<NativeAnswer, string | null>>;
const EXPECTED: Record<State, Record<Command, Expected>> = {
  'signed out': {
    clear: { 'at once': null, refused: null, 'may have happened': null, 'no answer': null, late: null, 'another person later': 'carol' },
    set: { 'at once': 'bob', refused: null, 'may have happened': null, 'no answer': 'bob', late: 'bob', 'another person later': null },
    verify: { 'at once': 'bob', refused: null, 'no answer': null, late: null, 'another person later': null },
    get: { 'at once': null, refused: null, 'no answer': null, late: null, 'another person later': 'carol' },
  },
  'signed in': {
    clear: { 'at once': null, refused: 'alice', 'may have happened': null, 'no answer': null, late: null, 'another person later': 'carol' },
    set: { 'at once': 'alice', refused: 'alice', 'may have happened': 'alice', 'no answer': 'alice', late: 'alice', 'another person later': null },
    verify: { 'at once': 'alice', refused: null, 'no answer': 'alice', late: 'alice', 'another person later': null },
    get: { 'at once': 'alice', refused: 'alice', 'no answer': 'alice', late: 'alice', 'another person later': null },
  },
  switching: {
    clear: { 'at once': 'bob', refused: 'bob', 'may have happened': 'bob', 'no answer': 'bob', late: 'bob', 'another person later': null },
    set: { 'at once': 'bob', refused: null, 'may have happened': null, 'no answer': 'bob', late: 'bob', 'another person later': null },
    verify: { 'at once': 'bob', refused: null, 'no answer': 'alice', late: 'alice', 'another person later': null },
    get: { 'at once': 'bob', refused: 'bob', 'no answer': 'bob', late: 'bob', 'another person later': null },
  },
};

// A save that may have happened for a new person: nobody is signed in for
// the rest of the run, and the next start signs in whom the keyring holds
// (the save landed).
const NEXT_START: Partial<Record<State, Partial<Record<Command, Expected>>>> = {
  'signed out': { set: { 'may have happened': 'bob' } },
  switching: { set: { 'may have happened': 'bob' } },
};

// The person the row signs in, if any.
function signingIn(state: State, command: Command): KeptSession | null {
  if (state === 'switching') return bob;
  if (state === 'signed out' && (command === 'set' || command === 'verify')) return bob;
  if (state === 'signed in' && command === 'verify') return alice;
  return null;
}

interface Page {
  native: NativeSignIn;
  bridge: Awaited<ReturnType<typeof freshPage>>['bridge'];
  runtime: Awaited<ReturnType<typeof freshPage>>['runtime'];
  // Service requests with who they went as, and who was signed in natively.
  asked: { as: string | null; signedIn: string | null; url: string }[];
}

let comingIn: KeptSession = bob;

async function openPage(native: NativeSignIn): Promise<Page> {
  native.other = carol;
  native
    .personCommand('desktop_put_api_cache', () => null, true)
    .personCommand('desktop_delete_api_cache_prefix', () => 0)
    .personCommand('desktop_get_all_api_cache', () => []);
  native.desktop.on('desktop_get_update_status', { state: 'up_to_date', current_version: '1.0.0', current_build: 1 });
  native.desktop.install({ isDesktop: true, apiOrigin: API });
  const api = new FakeApi()
    .on('GET', /\/api\//, json({}))
    .on('GET', '/api/v2/refresh', json({}, 200, { 'X-Auth-Token': 'tok-alice-2' }))
    .on('POST', '/api/auth/desktop-code-exchange', () =>
      json({ token: comingIn.token, expires_in: 86400, user: { sub: comingIn.user_id, name: comingIn.name } }),
    )
    .on('GET', '/api/auth/desktop-config', json({}, 404))
    .on('POST', '/api/session/logout', json({}))
    .install();
  const asked: Page['asked'] = [];
  const serviceFetch = globalThis.fetch;
  globalThis.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
    const token = new Headers(init?.headers).get('Authorization')?.replace(/^Bearer /, '') ?? null;
    asked.push({ as: token ? (PERSON_OF_TOKEN[token] ?? token) : null, signedIn: native.signedIn(), url: String(input) });
    return serviceFetch(input, init);
  }) as typeof fetch;
  void api;
  const { runtime, bridge } = await freshPage();
  bridge.installDesktopFetchAccelerator();
  const { AccountMenu } = await import('./frame/AccountMenu');
  const { BannerView } = await import('./frame/BannerView');
  await import('./frame/SignedInMenu');
  render(
    <>
      <AccountMenu />
      <BannerView />
    </>,
  );
  await flush(0);
  return { native, bridge, runtime, asked };
}

function windowShows(): string | null {
  const menu = screen.getByTestId('account-menu');
  if (within(menu).queryByRole('link', { name: 'Sign in' })) return null;
  const name = menu.querySelector('.account-name')?.textContent ?? '';
  return PERSON_OF_NAME[name] ?? name;
}

const banner = () => screen.queryByTestId('banner')?.textContent ?? '';

const linkArrives = () =>
  act(() => void window.dispatchEvent(new CustomEvent('corvenly:auth-callback', { detail: { url: 'corvenly://auth-callback?code=c&state=s' } })));

async function signOutByMenu() {
  const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
  await user.click(await screen.findByRole('button', { name: 'Alice' }));
  await user.click(await screen.findByRole('menuitem', { name: 'Sign out' }));
  const dialog = await screen.findByRole('alertdialog', { name: 'Sign out?' });
  await user.click(within(dialog).getByRole('button', { name: 'Sign out' }));
}

// What the person, or the page, does that sends the row's command.
async function act_(page: Page, state: State, command: Command): Promise<void> {
  if (command === 'get' && state !== 'switching') return; // the start's read
  if (command === 'clear' && state === 'signed out') {
    void page.bridge.logoutDesktopSession().catch(() => undefined);
    return;
  }
  if (command === 'clear' && state === 'signed in') return signOutByMenu();
  if (command === 'set' && state === 'signed in') {
    // The service refreshes Alice's token.
    await act(() => fetch('/api/v2/refresh').then(() => undefined));
    return;
  }
  // A read already on its way when Bob's link arrives.
  if (command === 'get') void page.bridge.loadDesktopAuthSession(true).catch(() => undefined);
  await linkArrives();
}

// Who is signed in agrees everywhere on this page and natively, and what
// was written and asked for went for the person signed in then.
function expectOneAnswer(page: Page) {
  const now = page.native.signedIn();
  expect(windowShows()).toBe(now);
  expect(page.bridge.getDesktopAuthSession()?.user_id ?? null).toBe(now);
  expect(page.runtime.peekDesktopAuthToken()).toBe(page.bridge.getDesktopAuthSession()?.token ?? null);
  const writes = page.native.writes.map((write) => ({ for: (write.args.userId as string | undefined) ?? null, signedIn: write.signedIn, checked: write.checked }));
  expect(writes.filter((write) => write.for !== write.signedIn || !write.checked)).toEqual([]);
  expect(page.asked.filter((request) => request.as !== null && request.as !== request.signedIn && !request.url.endsWith('/api/session/logout'))).toEqual([]);
  const reads = page.native.wouldRead();
  if (reads !== null) expect(page.native.rows().filter((owner) => owner !== reads)).toEqual([]);
  // The keyring warning is up exactly when the keyring does not hold what
  // the page signs in with.
  const held = page.bridge.getDesktopAuthSession();
  expect(page.bridge.isDesktopSessionPersisted()).toBe(held ? page.native.keyring()?.token === held.token : page.native.keyringKept());
}

// While an answer is still owed, nothing goes for anyone the native side
// does not hold as signed in.
function expectNothingForOthers(page: Page) {
  const writes = page.native.writes.map((write) => ({ for: (write.args.userId as string | undefined) ?? null, signedIn: write.signedIn, checked: write.checked }));
  expect(writes.filter((write) => write.for !== write.signedIn || !write.checked)).toEqual([]);
  expect(page.asked.filter((request) => request.as !== null && request.as !== request.signedIn && !request.url.endsWith('/api/session/logout'))).toEqual([]);
}

// Work for whoever the page holds: an answer kept in the cache, a request.
async function workForWhoeverIsHeld(page: Page) {
  const held = page.bridge.getDesktopAuthSession();
  page.bridge.setDesktopApiCache('/api/v2/probe', JSON.stringify({ for: held?.user_id ?? null }), true, page.bridge.signInTicket());
  await act(() => fetch('/api/v2/trails').then(() => undefined, () => undefined));
  await flush(1_000);
}

const states: State[] = ['signed out', 'signed in', 'switching'];
const commands: Command[] = ['clear', 'set', 'verify', 'get'];
const rows = states.flatMap((state) =>
  commands.flatMap((command) =>
    (Object.entries(EXPECTED[state][command]) as [NativeAnswer, string | null][]).map(([answer, expected]) => ({
      name: `${state}: ${command} answers ${answer}`,
      state,
      command,
      answer,
      expected,
      nextStart: NEXT_START[state]?.[command]?.[answer] ?? expected,
    })),
  ),
);

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, shouldAdvanceTime: true });
  const log = console.error.bind(console);
  vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => {
    if (args[0] !== '[logout] desktop sign-out failed') log(...args);
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('one answer to who is signed in', () => {
  it.each(rows)('$name', { timeout: 30_000 }, async ({ state, command, answer, expected, nextStart }) => {
    comingIn = signingIn(state, command) ?? bob;
    const native = new NativeSignIn(new FakeDesktop(), state === 'signed out' ? null : alice);
    const startRead = command === 'get' && state !== 'switching';
    if (startRead) native.next(COMMAND.get, answer);
    const page = await openPage(native);
    if (!startRead) {
      await flush(0);
      expect(windowShows()).toBe(state === 'signed out' ? null : 'alice');
      native.next(COMMAND[command], answer);
    }

    await act_(page, state, command);
    await flush(0);
    if (answer === 'no answer' || answer === 'late') {
      await flush(BOUND[command] + 1_000);
      await workForWhoeverIsHeld(page);
      expectNothingForOthers(page);
      native.release();
    }
    // What follows: the reads again, the save after a clear, late answers.
    await flush(30_000);
    // A save that may have happened lands; another person's save lands.
    native.release();
    await flush(0);
    // The person tries again (the Library's "Try again" reads the session).
    if (answer === 'another person later' || (command === 'get' && answer === 'refused')) {
      await act(() => page.bridge.loadDesktopAuthSession(true).then(() => undefined, () => undefined));
    }
    await flush(30_000);
    await workForWhoeverIsHeld(page);

    expect(native.signedIn()).toBe(expected);
    expectOneAnswer(page);
    const coming = signingIn(state, command);
    if (coming && expected !== coming.user_id) {
      // Told why: the sign-in did not complete, or the keyring did not keep it.
      if (!banner().includes('Sign-in did not complete')) expect(page.bridge.isDesktopSessionPersisted()).toBe(false);
    }

    // The next start, on the same keyring and store.
    cleanup();
    const next = await openPage(native.restart());
    await flush(25_000);
    await workForWhoeverIsHeld(next);
    expect(next.native.signedIn()).toBe(nextStart);
    expectOneAnswer(next);
    expect(next.bridge.isDesktopSessionPersisted()).toBe(next.native.keyringKept());
  });
});

describe('at a change of who is signed in', () => {
  it('the "Sign out?" opened for Alice closes when Bob signs in, and a sign-out asked under her sign-in signs nobody out', async () => {
    const page = await openPage(new NativeSignIn(new FakeDesktop(), alice));
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await user.click(await screen.findByRole('button', { name: 'Alice' }));
    await user.click(await screen.findByRole('menuitem', { name: 'Sign out' }));
    await screen.findByRole('alertdialog', { name: 'Sign out?' });
    const hers = page.bridge.signInTicket();
    comingIn = bob;
    await linkArrives();
    await flush(1_000);
    expect(windowShows()).toBe('bob');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await expect(page.bridge.logoutDesktopSession({ under: hers })).rejects.toBeInstanceOf(page.bridge.SignInChangedError);
    expect(page.native.desktop.callsOf(COMMAND.clear)).toHaveLength(1);
    expect(page.native.signedIn()).toBe('bob');
  });

  it.each([
    ['Bob signs in over Alice: the link is not sent, and that is said', 'switch', null],
    ["Alice's sign-out fails: the link goes as Alice", 'refused sign-out', 'tok-alice'],
  ] as const)('quick capture asked for while %s', async (_name, change, sentWith) => {
    const page = await openPage(new NativeSignIn(new FakeDesktop(), alice));
    const { QuickCaptureHost } = await import('./quickCapture/QuickCaptureHost');
    const { useQuickCaptureStore } = await import('./quickCapture/store');
    const { SIGN_IN_CHANGED_BEFORE_SAVE } = await import('./quickCapture/SaveDialog');
    const { showBanner } = await import('./frame/banner');
    const daemon = await import('./daemon/useDesktopRuntimeDaemon');
    vi.spyOn(daemon, 'startDesktopRuntimeDaemon').mockReturnValue(() => {});
    render(<QuickCaptureHost showBanner={showBanner} />);
    const saves = () => page.asked.filter((request) => request.url.endsWith('/api/v2/saved/items'));

    const release = page.native.desktop.hold(COMMAND.clear);
    if (change === 'switch') {
      comingIn = bob;
      await linkArrives();
    } else {
      page.native.next(COMMAND.clear, 'refused');
      void page.bridge.logoutDesktopSession().catch(() => undefined);
    }
    await flush(0);
    act(() => useQuickCaptureStore.getState().open());
    await userEvent.type(await screen.findByLabelText('Link'), 'https://alice.example/notes', { advanceTimers: vi.advanceTimersByTime });
    await userEvent.click(screen.getByRole('button', { name: 'Save' }), { advanceTimers: vi.advanceTimersByTime });
    await flush(1_000);
    expect(saves()).toEqual([]);
    release();
    await flush(1_000);

    if (sentWith === null) {
      expect(windowShows()).toBe('bob');
      expect(saves()).toEqual([]);
      expect((await screen.findByRole('alert')).textContent).toBe(SIGN_IN_CHANGED_BEFORE_SAVE);
    } else {
      expect(windowShows()).toBe('alice');
      expect(saves()).toMatchObject([{ as: 'alice' }]);
    }
  });
});

describe('commands that act for a person carry the sign-in they began under', () => {
  type Bridge = Page['bridge'];
  it.each<[string, string, (bridge: Bridge) => Promise<unknown>]>([
    ['the start of a sign-in', 'desktop_auth_start_pkce', (bridge) => bridge.startDesktopPkceLogin({ auth0Domain: 'sso.example.test', clientId: 'client' })],
    ['a folder choice', 'desktop_set_vault_config', (bridge) => bridge.setDesktopVaultConfig({ enabled: true, vault_root_path: '/home/p/Notes', watched_intake_path: null })],
    ["a delete of the person's cached answers", 'desktop_delete_api_cache_prefix', (bridge) => bridge.invalidateDesktopApiCachePrefix('/api/v2/saved')],
  ])('%s', async (_name, command, run) => {
    const native = new NativeSignIn(new FakeDesktop(), alice);
    native.personCommand('desktop_set_vault_config', (args) => args.config);
    const page = await openPage(native);
    // The calls this run makes (a sign-out deletes answers of its own).
    const calls = () =>
      native.desktop.callsOf(command).filter((args) => command !== 'desktop_delete_api_cache_prefix' || args.prefix === '/api/v2/saved');
    await act(() => run(page.bridge).then(() => undefined));
    expect(calls()).toMatchObject([{ signInGeneration: native.generation }]);
    if (command === 'desktop_delete_api_cache_prefix') expect(calls()).toMatchObject([{ userId: 'alice' }]);

    // Asked for as Alice signs out: it goes for nobody after her.
    const release = native.desktop.hold(COMMAND.clear);
    const signingOut = page.bridge.logoutDesktopSession();
    await flush(0);
    const asked = run(page.bridge).then(
      () => 'done',
      (error: unknown) => (error instanceof Error ? error.message : String(error)),
    );
    release();
    await act(() => signingOut);
    const { SIGN_IN_CHANGED_BEFORE_START } = await import('./bridge/signin');
    const { SIGN_IN_CHANGED } = await import('./bridge/signInGeneration');
    const told: Record<string, string> = {
      desktop_auth_start_pkce: SIGN_IN_CHANGED_BEFORE_START,
      desktop_set_vault_config: SIGN_IN_CHANGED,
      // Nobody waits for it.
      desktop_delete_api_cache_prefix: 'done',
    };
    expect(await asked).toBe(told[command]);
    expect(calls()).toHaveLength(1);
  });
});
