// The sign-in generation, held here and nowhere else. The page's own moves
// on at every change of user, at the start of a sign-out and at the end of
// every change; the native side's (learned from the session commands'
// answers) moves at each change it makes. Work for a person (a pass, a
// click, an exchange) takes a ticket of both when it begins, and every
// step after an await is tied to it: a command sent with the ticket carries
// the native generation it began under, which the native side compares at
// the moment of the effect, and an answer that comes after the page's
// generation moved belongs to someone who is no longer signed in here, so
// it is neither kept nor shown. What belongs to one person (cached answers,
// media tickets) listens here and forgets itself when the generation moves.
// It imports nothing, so every bridge module can use it without a cycle.

let generation = 0;
// The native side's, once an answer told it (null before).
let nativeGeneration: number | null = null;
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

// Takes the native generation an answer tells ("sign_in_generation"), when
// the work it answers is still current.
export function learnNativeSignInGeneration(answer: unknown, under: SignInTicket): void {
  if (!isCurrentSignIn(under) || answer === null || typeof answer !== 'object') return;
  const told = (answer as { sign_in_generation?: unknown }).sign_in_generation;
  if (typeof told === 'number' && Number.isSafeInteger(told) && told >= 0) nativeGeneration = told;
}

// The native side refused current work: it changed without this page's
// knowing (another page's sign-out). Until an answer tells it again, work
// carries none and is taken under the generation current when it arrives.
export function forgetNativeSignInGeneration(refused: number | null): void {
  if (refused !== null && refused === nativeGeneration) nativeGeneration = null;
}

// Only the session calls this. Listeners run at once, before the new
// session (or none) is held.
export function startSignInGeneration(): number {
  generation += 1;
  for (const listener of [...listeners]) listener();
  return generation;
}

export function onSignInChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
