// Batched media-ticket requests: every ticket asked for during one task goes
// to the service in one request (up to 100 paths each).

import {
  clearMediaTickets,
  getDesktopApiOrigin,
  isPackagedDesktopOrigin,
  peekDesktopAuthToken,
  peekMediaTicket,
  storeMediaTickets,
} from '../desktopRuntime';
import { getDesktopAuthSession } from './session';
import { onSignInChange } from './signInGeneration';

export const MEDIA_TICKET_BATCH = 100;
export const DEFAULT_MEDIA_TICKET_LIFETIME_S = 3600;

type Waiter = (ok: boolean) => void;

const waiters = new Map<string, Waiter[]>();
let flushScheduled = false;
// Counts resets, so a batch answered after one is not kept.
let resets = 0;

export function currentMediaToken(): string | null {
  return getDesktopAuthSession()?.token || peekDesktopAuthToken();
}

// Resolves to true when a valid ticket for `path` is held afterwards.
export function ensureDesktopMediaTicket(path: string): Promise<boolean> {
  if (peekMediaTicket(path) !== null) return Promise.resolve(true);
  if (!currentMediaToken() || !isPackagedDesktopOrigin()) return Promise.resolve(false);
  return new Promise((resolve) => {
    const list = waiters.get(path);
    if (list) list.push(resolve);
    else waiters.set(path, [resolve]);
    if (!flushScheduled) {
      flushScheduled = true;
      queueMicrotask(() => void flush());
    }
  });
}

export function resetMediaTicketRequests(): void {
  resets += 1;
  clearMediaTickets();
  const waiting = [...waiters.values()];
  waiters.clear();
  for (const list of waiting) for (const resolve of list) resolve(false);
}

async function flush(): Promise<void> {
  flushScheduled = false;
  const batch = [...waiters.entries()];
  waiters.clear();
  const token = currentMediaToken();
  const started = resets;
  for (let at = 0; at < batch.length; at += MEDIA_TICKET_BATCH) {
    const part = batch.slice(at, at + MEDIA_TICKET_BATCH);
    const answer = token ? await requestMediaTickets(part.map(([path]) => path), token) : null;
    if (started === resets && answer) storeMediaTickets(answer.tickets, answer.seconds);
    for (const [path, list] of part) {
      const ok = started === resets && peekMediaTicket(path) !== null;
      for (const resolve of list) resolve(ok);
    }
  }
}

async function requestMediaTickets(
  paths: string[],
  token: string,
): Promise<{ tickets: Record<string, string>; seconds: number } | null> {
  try {
    const response = await fetch(getDesktopApiOrigin() + '/api/media/ticket', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ paths }),
    });
    if (!response.ok) return null;
    const body = (await response.json()) as { tickets?: unknown; expires_in?: unknown } | null;
    const given = body?.tickets;
    if (given === null || typeof given !== 'object' || Array.isArray(given)) return null;
    const tickets: Record<string, string> = {};
    for (const [path, ticket] of Object.entries(given)) {
      if (typeof ticket === 'string' && ticket !== '') tickets[path] = ticket;
    }
    const seconds = typeof body?.expires_in === 'number' ? body.expires_in : DEFAULT_MEDIA_TICKET_LIFETIME_S;
    return { tickets, seconds };
  } catch {
    return null;
  }
}

// Tickets are the signed-in person's; another person or nobody gets none of them.
onSignInChange(resetMediaTicketRequests);
