// The page's desktop session: held in memory for the page's life, kept by
// the native store (the keyring) across launches, and announced to the rest
// of the client with page events.

import {
  AUTH_CHANGED_EVENT,
  SESSION_PERSISTENCE_EVENT,
  isDesktopRuntime,
  peekDesktopAuthToken,
  publishDesktopAuthToken,
  resolveDesktopApiUrl,
} from '../desktopRuntime';
import { invokeDesktopCommand, isNoAnswer } from './commands';
import { resetInventoryState } from './passState';
import {
  beginSignInChange,
  heldSession,
  holdSession,
  isCurrentSignIn,
  isFreshNativeAnswer,
  nativeSignInGeneration,
  nativeSignInOf,
  owedSignInRead,
  pairNativeSignInGeneration,
  readSignInAgain,
  setNativeSessionReader,
  SignInChangedError,
  signInTicket,
  startSignInGeneration,
  type DesktopAuthSession,
  type SignInTicket,
} from './signInGeneration';

export type { DesktopAuthSession } from './signInGeneration';

export type DesktopAuthChangeReason = 'login' | 'account-switch' | 'logout';

export const DEFAULT_SESSION_LIFETIME_S = 2_592_000;
export const DESKTOP_LOGOUT_PATH = '/api/session/logout';
// Expiry values above this are milliseconds, not seconds.
const MILLISECONDS_FROM = 10_000_000_000;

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
  return heldSession();
}

// The token a request to the service carries now: the held session's, but
// none while a sign-in change is under way (the slot is empty then).
export function desktopRequestToken(): string | null {
  return heldSession() ? peekDesktopAuthToken() : null;
}

export function isDesktopSessionPersisted(): boolean {
  return sessionPersisted;
}

// A session read that failed leaves every surface as signed out. The next
// read that finds the session (a "Try again", or the failed read's own
// answer come late) signs the person in, and every surface is told.
let readFailed = false;
// No answer of who is signed in was taken yet: the first (the start's
// read) holds whoever it finds without telling a change.
let nothingTold = true;

// --- Changes of who is signed in -------------------------------------------

// A change is told once: at the end of the page's own change that made it
// (a switch's sign-out and sign-in are one), or at once when an answer
// alone made it.
let changeDepth = 0;
let changeFrom: DesktopAuthSession | null = null;
let movedInChange = false;

function reasonOf(from: DesktopAuthSession | null, to: DesktopAuthSession | null): DesktopAuthChangeReason {
  if (!to) return 'logout';
  return from ? 'account-switch' : 'login';
}

// The page's own sign-in or sign-out begins: what was begun before is
// stale, no request carries a token, and work for a person waits for the
// end. The end tells the change, if who is signed in moved, and puts the
// held session's token back on the requests.
function beginChange(): () => void {
  const release = beginSignInChange();
  if (changeDepth === 0) {
    changeFrom = heldSession();
    movedInChange = false;
  }
  changeDepth += 1;
  startSignInGeneration();
  publishDesktopAuthToken(null);
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    changeDepth -= 1;
    if (changeDepth === 0) {
      const now = heldSession();
      publishDesktopAuthToken(now?.token ?? null);
      if (movedInChange) {
        movedInChange = false;
        dispatch(AUTH_CHANGED_EVENT, { session: now, reason: reasonOf(changeFrom, now) });
      }
      changeFrom = null;
    }
    release();
  };
}

// Who is signed in moved to `next` (none: nobody), under the native
// generation `native`: what was begun or kept for anyone before goes.
function changeTo(next: DesktopAuthSession | null, native: number | null, keyringKept: boolean): void {
  const from = heldSession();
  startSignInGeneration();
  pairNativeSignInGeneration(native);
  holdSession(next);
  sessionLoad = null;
  readFailed = false;
  resetInventoryState();
  setPersisted(keyringKept);
  if (changeDepth > 0) movedInChange = true;
  else dispatch(AUTH_CHANGED_EVENT, { session: next, reason: reasonOf(from, next) });
}

export interface SignInAnswerOptions {
  // Who the answer signs in when it does not say itself ("signed_in_user"
  // missing): that person (null: nobody), with their session when it has
  // none of its own. Without it, whoever is held.
  otherwise?: { person: string | null; session?: DesktopAuthSession | null };
  // The answer's own session replaces the held one of the same person (a
  // save's answer: the stored session).
  replace?: boolean;
  // A read's: the first answer of the page's life holds whoever it finds
  // without telling a change (the start's read).
  read?: boolean;
}

// The one way the page takes who is signed in from the native side: the
// answer of a sign-in command (clear, set, verify, get) sent while the
// page's generation was `sentAt`; a stale one is dropped. Another person
// than the one held, or the same one under another native generation, is
// a change of who is signed in; a person the answer names without their
// session is read again. Answers whether it was taken.
export function takeSignInAnswer(raw: unknown, sentAt: number, options: SignInAnswerOptions = {}): boolean {
  const told = nativeSignInOf(raw);
  if (!isFreshNativeAnswer(told, sentAt)) return false;
  const own = normalizeDesktopSession(raw);
  const current = heldSession();
  let person = told?.person;
  if (person === undefined) person = options.otherwise ? options.otherwise.person : (current?.user_id ?? null);
  const paired = nativeSignInGeneration();
  const native = told?.generation ?? paired;
  const keyringKept = told?.keyringKept ?? true;
  if (!keyringKept) setPersisted(false);
  const first = options.read === true && nothingTold && !readFailed && current === null;
  nothingTold = false;

  const sameNative = told === null || paired === null || paired === told.generation;
  if (person === (current?.user_id ?? null) && sameNative) {
    pairNativeSignInGeneration(native);
    if (options.replace && current && own?.user_id === current.user_id) holdSession(own);
    return true;
  }
  let next: DesktopAuthSession | null = null;
  if (person !== null) {
    const fallback = options.otherwise?.session ?? null;
    next = own?.user_id === person ? own : fallback?.user_id === person ? fallback : current?.user_id === person ? current : null;
    if (next === null) {
      void readSignInAgain();
      return true;
    }
  }
  if (first) {
    pairNativeSignInGeneration(native);
    holdSession(next);
    return true;
  }
  changeTo(next, native, keyringKept);
  return true;
}

// --- Reading the native session -----------------------------------------------

// Reads the native session and takes what it answers. An answer that comes
// after the page's bound is taken when it comes, if nothing newer was.
async function readNativeSession(): Promise<void> {
  const sentAt = signInTicket().page;
  const take = (raw: unknown) => {
    const own = normalizeDesktopSession(raw);
    return takeSignInAnswer(raw, sentAt, { otherwise: { person: own?.user_id ?? null, session: own }, read: true });
  };
  let raw: unknown;
  try {
    raw = await invokeDesktopCommand('desktop_auth_get_session');
  } catch (error) {
    if (sentAt === signInTicket().page) readFailed = true;
    if (isNoAnswer(error)) {
      error.late.then(take, () => undefined);
      owedSignInRead();
    }
    throw error;
  }
  if (take(raw)) readFailed = false;
}

setNativeSessionReader(readNativeSession);

export function loadDesktopAuthSession(force = false): Promise<DesktopAuthSession | null> {
  if (!isDesktopRuntime()) return Promise.resolve(null);
  if (!force) {
    const held = heldSession();
    if (held) return Promise.resolve(held);
    if (sessionLoad) return sessionLoad;
  }
  const load: Promise<DesktopAuthSession | null> = readNativeSession().then(() => heldSession());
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
  const held = heldSession();
  if (held) return held;
  if (!sessionLoad && readFailed) return null;
  try {
    return await loadDesktopAuthSession();
  } catch {
    return null;
  }
}

// --- Sign-in commands -----------------------------------------------------------

type Outcome =
  | { kind: 'answered'; raw: unknown; error: string | null }
  | { kind: 'failed'; error: Error }
  | { kind: 'refused' }
  | { kind: 'no answer'; error: Error; late: Promise<unknown> }
  | { kind: 'not sent' };

const NOT_SENT = Symbol('not sent');

// A sign-in command, in the order asked for, sent only while `sentAt` is
// current. What its answer tells is the caller's to take. A refusal, or no
// answer within the page's bound, reads the native session again (and a
// late answer is taken when it comes, if nothing newer was).
async function signInCommand(
  name: string,
  args: Record<string, unknown>,
  sentAt: SignInTicket,
  options: SignInAnswerOptions,
): Promise<Outcome> {
  let raw: unknown;
  try {
    raw = await inOrder(async () => (isCurrentSignIn(sentAt) ? invokeDesktopCommand(name, args) : NOT_SENT));
  } catch (error) {
    if (error instanceof SignInChangedError) {
      void readSignInAgain();
      return { kind: 'refused' };
    }
    if (isNoAnswer(error)) {
      error.late.then((late) => takeSignInAnswer(late, sentAt.page, options), () => undefined);
      void readSignInAgain();
      return { kind: 'no answer', error, late: error.late };
    }
    return { kind: 'failed', error: error instanceof Error ? error : new Error(String(error)) };
  }
  if (raw === NOT_SENT) return { kind: 'not sent' };
  return { kind: 'answered', raw, error: nativeSignInOf(raw)?.error ?? null };
}

function withGeneration(args: Record<string, unknown>, native: number | null | undefined): Record<string, unknown> {
  return native === null || native === undefined ? args : { ...args, signInGeneration: native };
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

// Signs `input`'s person in, or keeps a new token of the person signed in.
// Another person is signed in only once the native side says so: a save
// that failed, or may have happened, signs nobody in and rejects with its
// reason. For the person held, the new token is used at once, and a save
// that fails or does not answer leaves it kept in memory only (the keyring
// warning).
export async function setDesktopAuthSession(
  input: Partial<DesktopAuthSession> | Record<string, unknown> | null,
  options: SetSessionOptions = {},
): Promise<DesktopAuthSession> {
  const silent = options.silentTokenRefresh === true;
  if (options.under && !isCurrentSignIn(options.under)) throw new SignInChangedError();
  const previous = heldSession();
  // Held as given when it does not read as a session; storing it then fails
  // natively.
  const next = (normalizeDesktopSession(input) ?? input) as DesktopAuthSession;
  const sameUser = Boolean(previous?.token && next?.token && previous.user_id === next.user_id);
  const sameToken = sameUser && previous?.token === next?.token;

  // A load still in flight read the store before this change; its answer
  // must not replace the session held now.
  sessionLoad = null;
  readFailed = false;
  if (sameUser) {
    holdSession(next);
    if (sameToken && silent) return next;
    return keepNewToken(next, options);
  }
  return signInAnother(previous, next, options);
}

async function keepNewToken(next: DesktopAuthSession, options: SetSessionOptions): Promise<DesktopAuthSession> {
  const sentAt = signInTicket();
  const savedUnder = options.verifiedUnder ?? options.under?.native ?? sentAt.native;
  const take: SignInAnswerOptions = { otherwise: { person: next.user_id, session: next }, replace: true };
  const saved = await signInCommand('desktop_auth_set_session', withGeneration({ session: next }, savedUnder), sentAt, take);
  switch (saved.kind) {
    case 'not sent':
      return next;
    case 'answered':
      takeSignInAnswer(saved.raw, sentAt.page, take);
      if (saved.error !== null) throw new Error(saved.error);
      if (isCurrentSignIn(sentAt)) setPersisted(true);
      return heldSession() ?? next;
    case 'refused':
      throw new SignInChangedError();
    case 'no answer':
      setPersisted(false);
      // Kept after all, once the keyring answers.
      saved.late.then(
        (late) => {
          if (isCurrentSignIn(sentAt) && nativeSignInOf(late)?.error == null) setPersisted(true);
        },
        () => undefined,
      );
      return next;
    case 'failed':
      setPersisted(false);
      return next;
  }
}

// A sign-in of another person than the one held: one change, told at its
// end. The previous person signs out first, and the save goes under the
// generation that left; nobody's token is on requests meanwhile.
async function signInAnother(
  previous: DesktopAuthSession | null,
  next: DesktopAuthSession,
  options: SetSessionOptions,
): Promise<DesktopAuthSession> {
  const nativeBefore = nativeSignInGeneration();
  const end = beginChange();
  try {
    let savedUnder = options.verifiedUnder ?? options.under?.native ?? nativeBefore;
    let step = signInTicket();
    if (previous) {
      const nobody: SignInAnswerOptions = { otherwise: { person: null } };
      const cleared = await signInCommand('desktop_auth_clear_session', {}, step, nobody);
      if (cleared.kind === 'answered') {
        // A sign-out that went ahead, finished or not.
        takeSignInAnswer(cleared.raw, step.page, nobody);
        savedUnder = nativeSignInOf(cleared.raw)?.generation ?? savedUnder;
      } else if (cleared.kind === 'no answer') {
        // The native side says what the clear left, or nobody is signed in
        // by this.
        await readSignInAgain().catch(() => {
          throw cleared.error;
        });
        savedUnder = nativeSignInGeneration() ?? savedUnder;
      } else if (cleared.kind !== 'failed') {
        throw new SignInChangedError();
      }
      // A clear that failed changed nothing: the save replaces the previous
      // person natively, as a switch.
      step = signInTicket();
    }
    const take: SignInAnswerOptions = { otherwise: { person: next.user_id, session: next }, replace: true };
    const saved = await signInCommand('desktop_auth_set_session', withGeneration({ session: next }, savedUnder), step, take);
    switch (saved.kind) {
      case 'answered': {
        takeSignInAnswer(saved.raw, step.page, take);
        if (saved.error !== null) throw new Error(saved.error);
        const now = heldSession();
        if (now?.user_id !== next.user_id) throw new SignInChangedError();
        return now;
      }
      case 'no answer': {
        // Signed in if the native side says so once it answers.
        await readSignInAgain().catch(() => undefined);
        const now = heldSession();
        if (now?.user_id === next.user_id) return now;
        throw saved.error;
      }
      case 'failed':
        // Nothing changed natively: whoever it holds stays signed in.
        if (nativeSignInGeneration() === null) pairNativeSignInGeneration(nativeBefore);
        throw saved.error;
      default:
        throw new SignInChangedError();
    }
  } finally {
    end();
  }
}

export interface SignOutOptions {
  // The sign-in the person asked under (the open "Sign out?"): none of
  // another sign-in is signed out.
  under?: SignInTicket;
}

// Signs out. From its start, answers to requests sent before are stale, the
// cached answers and tickets are gone, and no request carries the token.
// The native side's answer says who is signed in after it: nobody for a
// clear that went ahead (one whose keyring delete may land yet too, which
// signs the page out and rejects with the shell's sentence); the person
// still, for one that failed and changed nothing. One that does not answer
// in time reads the native session again; until that, or the clear's own
// answer, tells who is signed in, the page does not act as the person.
export async function logoutDesktopSession(options: SignOutOptions = {}): Promise<void> {
  if (options.under && !isCurrentSignIn(options.under)) throw new SignInChangedError();
  const token = heldSession()?.token ?? peekDesktopAuthToken();
  const nativeBefore = nativeSignInGeneration();
  const end = beginChange();
  let endWhen: Promise<unknown> | null = null;
  let serviceTold = false;
  const signedOut = () => {
    if (heldSession() !== null || serviceTold) return;
    serviceTold = true;
    endServiceSession(token);
  };
  try {
    const signingOut = signInTicket();
    const nobody: SignInAnswerOptions = { otherwise: { person: null } };
    const cleared = await signInCommand('desktop_auth_clear_session', {}, signingOut, nobody);
    switch (cleared.kind) {
      case 'answered':
        takeSignInAnswer(cleared.raw, signingOut.page, nobody);
        signedOut();
        if (cleared.error !== null) throw new Error(cleared.error);
        return;
      case 'no answer': {
        cleared.late.then(signedOut, () => undefined);
        let read = true;
        await readSignInAgain().catch(() => {
          read = false;
        });
        signedOut();
        if (heldSession() === null) return;
        // Not known yet: the change stays under way until the clear answers.
        if (!read) endWhen = cleared.late;
        throw cleared.error;
      }
      case 'failed':
        // Nothing changed natively: still signed in.
        if (nativeSignInGeneration() === null) pairNativeSignInGeneration(nativeBefore);
        throw cleared.error;
      default:
        throw new SignInChangedError();
    }
  } finally {
    if (endWhen) endWhen.then(end, end);
    else end();
  }
}

// The service's session ends last, with the token taken at the sign-out's
// start (not waited for: a service that does not answer holds no
// sign-out). The fetch wrapper never takes a refreshed token from this
// answer. A failure is no matter: the token ends on the service by itself.
function endServiceSession(token: string | null): void {
  if (!token) return;
  fetch(resolveDesktopApiUrl(DESKTOP_LOGOUT_PATH), {
    method: 'POST',
    credentials: 'include',
    headers: { Authorization: 'Bearer ' + token },
  }).catch(() => undefined);
}
