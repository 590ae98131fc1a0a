// The shell's answer to a sign-out that went ahead but for a keyring delete
// that may land yet: the person's part is gone and the rest finishes at the
// next start, so the page signs out and says so in the shell's sentence.
const UNFINISHED_SIGN_OUT = 'Could not finish signing out (';

export function isUnfinishedSignOut(error: unknown): boolean {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return text.trim().startsWith(UNFINISHED_SIGN_OUT);
}
