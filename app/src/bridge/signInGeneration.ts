// The sign-in generation: it moves on at every change of user and at the
// start of a sign-out. An answer to a request sent under an earlier one
// belongs to someone who is no longer signed in here, so it neither refreshes
// the session nor is kept. What belongs to one person (cached answers, media
// tickets) listens here and forgets itself when the generation moves on.
// It imports nothing, so every bridge module can use it without a cycle.

let generation = 0;
const listeners = new Set<() => void>();

export function currentSignInGeneration(): number {
  return generation;
}

export function isCurrentSignIn(sentUnder: number): boolean {
  return sentUnder === generation;
}

export const SIGN_IN_CHANGED = 'The sign-in changed while your Library synced. Try again.';

// What a read or a pass ends with when the sign-in changed while it waited:
// what it brought is another person's, and none of it is kept or shown.
export class SignInChangedError extends Error {
  constructor() {
    super(SIGN_IN_CHANGED);
    this.name = 'SignInChangedError';
  }
}

export function ensureSameSignIn(sentUnder: number): void {
  if (!isCurrentSignIn(sentUnder)) throw new SignInChangedError();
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
