// Service requests of the sync and folder passes. Each one has a deadline: a
// request that never finishes would hold the daemon's one pass forever.

export const SYNC_REQUEST_DEADLINE_MS = 60000;

export interface SyncAnswer {
  status: number;
  ok: boolean;
  headers: Headers;
  // The parsed JSON body, or undefined when it is empty or not JSON.
  body: unknown;
}

class DeadlinePassed extends Error {}

// Sends with credentials, reads the whole answer within the deadline, and
// answers null for a network failure or a passed deadline.
export async function syncRequest(path: string, init: RequestInit = {}): Promise<SyncAnswer | null> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  // Also ends a request whose fetch does not honour the abort.
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new DeadlinePassed());
    }, SYNC_REQUEST_DEADLINE_MS);
  });
  try {
    return await Promise.race([read(path, { credentials: 'include', ...init, signal: controller.signal }), deadline]);
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

async function read(path: string, init: RequestInit): Promise<SyncAnswer> {
  const response = await fetch(path, init);
  const text = await response.text();
  let body: unknown;
  try {
    body = text === '' ? undefined : JSON.parse(text);
  } catch {
    body = undefined;
  }
  return { status: response.status, ok: response.ok, headers: response.headers, body };
}
