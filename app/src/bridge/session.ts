// The page's desktop session: held in memory for the page's life, kept by
// the native store (the keyring) across launches, and announced to the rest
// of the client with page events.

import {
  AUTH_CHANGED_EVENT,
  SESSION_PERSISTENCE_EVENT,
  isDesktopRuntime,
  isUnfinishedSignOut,
  peekDesktopAuthToken,
  publishDesktopAuthToken,
  resolveDesktopApiUrl,
} from '../desktopRuntime';
import { invokeDesktopCommand, isNoAnswer } from './commands';
import { resetInventoryState } from './passState';
import {
  isCurrentSignIn,
  learnNativeSignInGeneration,
  SignInChangedError,
  signInTicket,
  startSignInGeneration,
  type SignInTicket,
} from './signInGeneration';

export interface DesktopAuthSession {
  token: string;
  user_id: string;
  // Seconds since the epoch.
  expires_at: number;
  expires_at_ms: number;
  email: string | null;
  name: string | null;
  picture: string | null;
}

export type DesktopAuthChangeReason = 'login' | 'account-switch' | 'logout';

export const DEFAULT_SESSION_LIFETIME_S = 2_592_000;
export const DESKTOP_LOGOUT_PATH = '/api/session/logout';
// Expiry values above this are milliseconds, not seconds.
const MILLISECONDS_FROM = 10_000_000_000;

let session: DesktopAuthSession | null = null;
let sessionLoad: Promise<DesktopAuthSession | null> | null = null;
let sessionPersisted = true;

function positive(value: unknown): number | null {
  return typeof value === 'number' && value > 0 ? value : null;
}

function optionalText(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

export function normalizeDesktopSession(value: unknown): DesktopAuthSession | null {
  if (value === null || typeof value !== 'object') return null;
  const input = value as Record<string, unknown>;
  const { token, user_id: userId } = input;
  if (typeof token !== 'string' || token === '' || typeof userId !== 'string' || userId === '') return null;
  let expiresAt = positive(input.expires_at);
  if (expiresAt === null) {
    const ms = positive(input.expires_at_ms);
    if (ms !== null) expiresAt = ms > MILLISECONDS_FROM ? Math.floor(ms / 1000) : ms;
    else expiresAt = Math.floor(Date.now() / 1000) + DEFAULT_SESSION_LIFETIME_S;
  }
  if (expiresAt > MILLISECONDS_FROM) expiresAt = Math.floor(expiresAt / 1000);
  return {
    token,
    user_id: userId,
    expires_at: expiresAt,
    expires_at_ms: typeof input.expires_at_ms === 'number' ? input.expires_at_ms : expiresAt * 1000,
    email: optionalText(input.email),
    name: optionalText(input.name),
    picture: optionalText(input.picture),
  };
}

function dispatch(name: string, detail: unknown): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

function setPersisted(persisted: boolean): void {
  if (persisted === sessionPersisted) return;
  sessionPersisted = persisted;
  dispatch(SESSION_PERSISTENCE_EVENT, { persisted });
}

function hold(next: DesktopAuthSession | null): void {
  session = next;
  publishDesktopAuthToken(next?.token ?? null);
}

// Native session writes run one after another, in the order they were
// asked for: a store still running when a sign-out or another sign-in clears
// the keyring would otherwise land after the clear.
let nativeWrites: Promise<unknown> = Promise.resolve();

function inOrder<T>(write: () => Promise<T>): Promise<T> {
  const run = nativeWrites.then(write, write);
  nativeWrites = run.catch(() => undefined);
  return run;
}

export function getDesktopAuthSession(): DesktopAuthSession | null {
  return session;
}

// The token a request to the service carries now: the held session's, but
// none from the start of a sign-out, which empties the slot before the
// native store is cleared.
export function desktopRequestToken(): string | null {
  return session ? peekDesktopAuthToken() : null;
}

export function isDesktopSessionPersisted(): boolean {
  return sessionPersisted;
}

// A session read that failed leaves every surface as signed out. The next
// read that finds the session (a "Try again", or the failed read's own
// answer come late) signs the person in, and every surface is told.
let readFailed = false;

function takeRead(stored: DesktopAuthSession | null): void {
  const announce = readFailed && stored !== null && session === null;
  readFailed = false;
  // Someone is signed in after all: what was begun meanwhile was nobody's.
  if (announce) startSignInGeneration();
  hold(stored);
  if (announce) dispatch(AUTH_CHANGED_EVENT, { session: stored, reason: 'login' });
}

export function loadDesktopAuthSession(force = false): Promise<DesktopAuthSession | null> {
  if (!isDesktopRuntime()) return Promise.resolve(null);
  if (!force) {
    if (session) return Promise.resolve(session);
    if (sessionLoad) return sessionLoad;
  }
  const generation = signInTicket();
  const load: Promise<DesktopAuthSession | null> = invokeDesktopCommand('desktop_auth_get_session').then(
    (raw) => {
      const stored = normalizeDesktopSession(raw);
      // A sign-out or a new session while the load ran makes its answer stale.
      if (sessionLoad === load && isCurrentSignIn(generation)) {
        learnNativeSignInGeneration(raw, generation);
        takeRead(stored);
      }
      return stored;
    },
    (error: unknown) => {
      if (isCurrentSignIn(generation)) readFailed = true;
      if (isNoAnswer(error)) {
        error.late.then(
          (raw) => {
            if (session !== null || !isCurrentSignIn(generation)) return;
            learnNativeSignInGeneration(raw, generation);
            takeRead(normalizeDesktopSession(raw));
          },
          () => undefined,
        );
      }
      throw error;
    },
  );
  sessionLoad = load;
  const settle = () => {
    if (sessionLoad === load) sessionLoad = null;
  };
  load.then(settle, settle);
  return load;
}

// The session a request to the service goes with: the held one, or the
// read in flight's. After a read failed, requests go without one instead of
// each waiting out a read of its own; the Library's "Try again" reads again.
export async function sessionForRequest(): Promise<DesktopAuthSession | null> {
  if (session) return session;
  if (!sessionLoad && readFailed) return null;
  try {
    return await loadDesktopAuthSession();
  } catch {
    return null;
  }
}

export interface SetSessionOptions {
  silentTokenRefresh?: boolean;
  // What the session's saving is tied to: the native generation its
  // callback was verified under (a sign-in), or the ticket of the request
  // whose answer refreshed the token. A sign-out or another sign-in since
  // then refuses the save natively, and nobody is signed in by it.
  verifiedUnder?: number | null;
  under?: SignInTicket;
}

export async function setDesktopAuthSession(
  input: Partial<DesktopAuthSession> | Record<string, unknown> | null,
  options: SetSessionOptions = {},
): Promise<DesktopAuthSession> {
  const silent = options.silentTokenRefresh === true;
  if (options.under && !isCurrentSignIn(options.under)) throw new SignInChangedError();
  const previous = session;
  // Held as given when it does not read as a session; storing it then fails
  // natively and the session counts as not persisted.
  const next = (normalizeDesktopSession(input) ?? input) as DesktopAuthSession;
  const sameUser = Boolean(previous?.token && next?.token && previous.user_id === next.user_id);
  const sameToken = sameUser && previous?.token === next?.token;

  // A load still in flight read the store before this change; its answer
  // must not replace the session held now.
  sessionLoad = null;
  readFailed = false;
  if (sameUser) {
    hold(next);
    if (sameToken && silent) return next;
  } else {
    // Another user: answers to requests sent until now are the previous
    // user's, and what was cached for them goes. Until the native store
    // has switched, requests go without a session (as during a sign-out)
    // and the window still shows the previous person: neither person's
    // request carries the other's token.
    startSignInGeneration();
    publishDesktopAuthToken(null);
  }
  const generation = signInTicket();
  let savedUnder = options.verifiedUnder ?? options.under?.native ?? generation.native;

  if (!sameUser && !silent && previous?.user_id && previous.user_id !== next?.user_id) {
    try {
      const cleared = await inOrder(() => invokeDesktopCommand('desktop_auth_clear_session', {}, { under: generation }));
      // This sign-in's own sign-out of the previous person: the save below
      // is made under what it left.
      learnNativeSignInGeneration(cleared, generation);
      if (isCurrentSignIn(generation)) savedUnder = signInTicket().native;
    } catch {
      // Storing the new session below replaces the old one natively (and
      // clears the old user's data); stopping here would leave the page
      // acting as the new user while showing the old one.
    }
  }

  let answer: unknown = null;
  let persisted = true;
  let refused = false;
  try {
    // A sign-out or another sign-in since this began owns the keyring now.
    answer = await inOrder(async () =>
      isCurrentSignIn(generation)
        ? invokeDesktopCommand('desktop_auth_set_session', {
            session: next,
            ...(savedUnder !== null && savedUnder !== undefined ? { signInGeneration: savedUnder } : {}),
          })
        : null,
    );
  } catch (error) {
    persisted = false;
    refused = error instanceof SignInChangedError;
    // Kept after all, once the keyring answers.
    if (isNoAnswer(error)) {
      error.late.then(
        (late) => {
          if (!isCurrentSignIn(generation)) return;
          learnNativeSignInGeneration(late, generation);
          setPersisted(true);
        },
        () => undefined,
      );
    }
  }
  // Superseded while it was stored: what is held now is not this call's.
  if (!isCurrentSignIn(generation)) {
    if (sameUser) return next;
    throw new SignInChangedError();
  }
  // A sign-out or another sign-in since the callback was verified: this
  // sign-in is over, and whoever is held stays.
  if (refused) {
    if (!sameUser) publishDesktopAuthToken(previous?.token ?? null);
    throw new SignInChangedError();
  }
  learnNativeSignInGeneration(answer, generation);
  setPersisted(persisted);

  const stored = normalizeDesktopSession(answer) ?? next;
  // Another person's: what was begun while the native store switched was
  // begun for nobody.
  if (!sameUser) startSignInGeneration();
  hold(stored);
  if (!sameUser) resetInventoryState();
  if (!sameUser && !silent) {
    dispatch(AUTH_CHANGED_EVENT, { session: stored, reason: previous ? 'account-switch' : 'login' });
  }
  return stored;
}

// Signs out. From its start, answers to requests sent before are stale, the
// cached answers and tickets are gone, and no new request carries the
// token: a read sent while the native store is cleared would bring the
// person's answers back after the clear. When the clear fails the error
// propagates and the page keeps its session (and its token), so it never
// shows a sign-out that the next start would undo; a clear that went ahead
// but for a keyring delete that may land yet signs the page out and
// propagates the shell's sentence. A clear that does not
// answer in time fails the same way, and holds no later sign-in (its
// deadline frees the queue); when it answers later that it is done, and
// nobody signed in or out meanwhile, the page signs out then.
let signOutAttempt = 0;

export async function logoutDesktopSession(): Promise<void> {
  const held = session;
  const token = session?.token ?? peekDesktopAuthToken();
  const attempt = ++signOutAttempt;

  startSignInGeneration();
  const signingOut = signInTicket();
  publishDesktopAuthToken(null);
  let cleared: unknown;
  try {
    cleared = await inOrder(() => invokeDesktopCommand('desktop_auth_clear_session'));
  } catch (error) {
    // The shell went ahead but for the keyring item, which goes at the next
    // start: nothing of the person stays on this computer, so nor here.
    if (isUnfinishedSignOut(error)) {
      if (attempt === signOutAttempt && session === held) finishSignOut(token, undefined, signingOut);
      throw error;
    }
    if (session === held) publishDesktopAuthToken(token);
    if (isNoAnswer(error)) {
      error.late.then(
        (late) => {
          if (attempt === signOutAttempt && session === held) finishSignOut(token, late, signingOut);
        },
        () => undefined,
      );
    }
    throw error;
  }
  finishSignOut(token, cleared, signingOut);
}

// What follows a cleared native store: the page lets the person go, then the
// service's session ends (not waited for: a service that does not answer
// holds no sign-out). `cleared`: the native answer, with the generation the
// sign-out left.
function finishSignOut(token: string | null, cleared: unknown, signingOut: SignInTicket): void {
  learnNativeSignInGeneration(cleared, signingOut);
  session = null;
  sessionLoad = null;
  readFailed = false;
  publishDesktopAuthToken(null);
  // Requests sent while the keyring was cleared still carried the token:
  // their answers are stale too, and what they cached goes.
  startSignInGeneration();
  resetInventoryState();
  setPersisted(true);
  dispatch(AUTH_CHANGED_EVENT, { session: null, reason: 'logout' });

  // The service's session goes last, with the token taken above. The fetch
  // wrapper never takes a refreshed token from this answer. A failure is
  // no matter: the token ends on the service by itself.
  if (token) {
    fetch(resolveDesktopApiUrl(DESKTOP_LOGOUT_PATH), {
      method: 'POST',
      credentials: 'include',
      headers: { Authorization: 'Bearer ' + token },
    }).catch(() => undefined);
  }
}
