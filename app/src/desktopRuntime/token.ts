// The bearer-token slot. Only the sign-in code publishes into it.

import { isDesktopRuntime } from './shell';

let slot: string | null = null;

export function publishDesktopAuthToken(token: string | null | undefined): void {
  const trimmed = typeof token === 'string' ? token.trim() : '';
  slot = trimmed === '' ? null : trimmed;
}

export function peekDesktopAuthToken(): string | null {
  return isDesktopRuntime() ? slot : null;
}
