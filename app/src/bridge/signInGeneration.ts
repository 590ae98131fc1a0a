// Who is signed in on this page, and the sign-in generation: held here and
// nowhere else. The page's generation moves at every change of who is
// signed in and at the start of the page's own sign-in changes; the native
// generation paired with it is the one the native side told (every
// sign-in command's answer carries it, with the person). Work for a person
// (a pass, a click, an exchange) takes a ticket of both when it begins, and
// every step after an await is tied to it: a command sent with the ticket
// carries the native generation, which the native side compares at the
// moment of the effect, and an answer that comes after the page's
// generation moved belongs to someone who is no longer signed in here, so
// it is neither kept nor shown. What belongs to one person (cached
// answers, media tickets) listens here and forgets itself when the
// generation moves.
//
// The page keeps no idea of its own about who is signed in: past an answer
// that may have moved it (a failure that may have changed it, a refusal of
// a ticket held as current, no answer within the page's bound) it reads
// the native session again, and work for a person waits for that read, as
// it waits for a sign-in change under way, before it is sent.
// It imports only the token slot, so every bridge module can use it
// without a cycle.

import { publishDesktopAuthToken } from '../desktopRuntime/token';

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

let generation = 0;
// The native side's for the page's current generation, once an answer
// told it (null before, and from each move of the page's own until then).
let nativeGeneration: number | null = null;
// The newest any answer told: an answer older than it is stale.
let newestNative: number | null = null;
let held: DesktopAuthSession | null = null;
const listeners = new Set<() => void>();

// What a piece of work began under.
export interface SignInTicket {
  readonly page: number;
  readonly native: number | null;
}

// Taken where the work begins: the pass, the click, the exchange.
export function signInTicket(): SignInTicket {
  return { page: generation, native: nativeGeneration };
}

export function isCurrentSignIn(under: SignInTicket): boolean {
  return under.page === generation;
}

export const SIGN_IN_CHANGED = 'The sign-in changed while your Library synced. Try again.';

// The native side's refusal of work begun under an earlier sign-in.
export const SIGNED_OUT_SINCE = 'Signed out since this was sent; nothing was changed.';

// What a read or a pass ends with when the sign-in changed while it waited:
// what it brought is another person's, and none of it is kept or shown.
export class SignInChangedError extends Error {
  constructor() {
    super(SIGN_IN_CHANGED);
    this.name = 'SignInChangedError';
  }
}

export function ensureSameSignIn(under: SignInTicket): void {
  if (!isCurrentSignIn(under)) throw new SignInChangedError();
}

// --- Who is held ------------------------------------------------------------

export function heldSession(): DesktopAuthSession | null {
  return held;
}

// The session held from now on, and its token on the requests.
export function holdSession(next: DesktopAuthSession | null): void {
  held = next;
  publishDesktopAuthToken(next?.token ?? null);
}

// Only the session calls this. Listeners run at once, before the new
// session (or none) is held; the native generation is unknown until an
// answer tells it.
export function startSignInGeneration(): number {
  generation += 1;
  nativeGeneration = null;
  for (const listener of [...listeners]) listener();
  return generation;
}

export function onSignInChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function nativeSignInGeneration(): number | null {
  return nativeGeneration;
}

// The native generation of the page's current one (the session only).
export function pairNativeSignInGeneration(native: number | null): void {
  nativeGeneration = native;
  if (native !== null && (newestNative === null || native > newestNative)) newestNative = native;
}

// --- What an answer tells ---------------------------------------------------

// The members of a sign-in command's answer. `person`: undefined when the
// answer does not say ("signed_in_user" missing), null for nobody.
export interface NativeSignIn {
  generation: number;
  person: string | null | undefined;
  // The failure's text, for a failure that moved or may have moved it.
  error: string | null;
  // A read that found nobody where the store had someone whose keyring
  // item went or was replaced.
  keyringKept: boolean;
}

export function nativeSignInOf(answer: unknown): NativeSignIn | null {
  if (answer === null || typeof answer !== 'object') return null;
  const members = answer as Record<string, unknown>;
  const told = members.sign_in_generation;
  if (typeof told !== 'number' || !Number.isSafeInteger(told) || told < 0) return null;
  const person = members.signed_in_user;
  return {
    generation: told,
    person: typeof person === 'string' && person !== '' ? person : person === null ? null : undefined,
    error: typeof members.error === 'string' && members.error.trim() !== '' ? members.error.trim() : null,
    keyringKept: members.keyring_kept !== false,
  };
}

// An answer sent while the page's generation was `sentAt` tells the native
// side's present when no newer one was told, and, for one as new as the
// newest, when the page has not moved since it was sent.
export function isFreshNativeAnswer(told: NativeSignIn | null, sentAt: number): boolean {
  if (told === null || newestNative === null) return sentAt === generation;
  if (told.generation !== newestNative) return told.generation > newestNative;
  return sentAt === generation;
}

// --- Sign-in changes under way ----------------------------------------------

let changesUnderWay = 0;
let changesBegun = 0;
let settled: Promise<void> = Promise.resolve();
let settle: () => void = () => {};

// A change the page makes (a sign-in, a sign-out): until its end, work for
// a person waits. Answers its end, which is called once.
export function beginSignInChange(): () => void {
  changesBegun += 1;
  if (changesUnderWay === 0) {
    settled = new Promise<void>((resolve) => {
      settle = resolve;
    });
  }
  changesUnderWay += 1;
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    changesUnderWay -= 1;
    if (changesUnderWay === 0) settle();
  };
}

// How many changes the page began: work that ended because the sign-in
// changed, with none begun since it began, was ended by the native side
// alone.
export function signInChangesBegun(): number {
  return changesBegun;
}

export function isSignInChangeUnderWay(): boolean {
  return changesUnderWay > 0;
}

// Resolves once no sign-in change is under way.
export async function whenSignInSettled(): Promise<void> {
  while (changesUnderWay > 0) await settled;
}

// --- Reading the native session again ----------------------------------------

let reader: (() => Promise<void>) | null = null;
let readNeeded = false;
let readWanted = false;
let reading: Promise<void> | null = null;

// The session registers its read of the native session (which takes what
// it answers).
export function setNativeSessionReader(read: () => Promise<void>): void {
  reader = read;
}

// Reads the native session again, after any read already under way (which
// may have been answered before what asks for this). Until one succeeds,
// work for a person waits for it; a read that fails leaves the next work
// to ask again.
export function readSignInAgain(): Promise<void> {
  if (!reader) return Promise.resolve();
  readNeeded = true;
  readWanted = true;
  if (reading) return reading;
  const read = reader;
  const run: Promise<void> = Promise.resolve()
    .then(async () => {
      while (readWanted) {
        readWanted = false;
        await read();
      }
      readNeeded = false;
    })
    .finally(() => {
      if (reading === run) reading = null;
    });
  reading = run;
  // Who waits for it sees its failure; nobody else need.
  run.catch(() => undefined);
  return run;
}

export function isSignInReadNeeded(): boolean {
  return readNeeded;
}

// A read of the native session is owed (one that did not answer in
// time): the next work for a person makes it first.
export function owedSignInRead(): void {
  if (reader) readNeeded = true;
}

// Before work for a person is sent: waits for a sign-in change under way
// and for a read of the native session that is owed, then answers the
// native generation to send it under (null: none told). Rejects with a
// SignInChangedError once `under` is no longer current, and with the
// read's failure when the read fails.
export async function readyToSend(under: SignInTicket): Promise<number | null> {
  for (;;) {
    ensureSameSignIn(under);
    if (changesUnderWay > 0) {
      await whenSignInSettled();
      continue;
    }
    if (readNeeded) {
      await (reading ?? readSignInAgain());
      continue;
    }
    return nativeGeneration;
  }
}
