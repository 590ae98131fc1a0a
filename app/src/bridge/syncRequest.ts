// Service requests the page waits on. Each one has a deadline: a request
// that never finishes would hold the daemon's one pass, or a sign-in,
// forever.

export const SYNC_REQUEST_DEADLINE_MS = 60000;

export interface SyncAnswer {
  status: number;
  ok: boolean;
  headers: Headers;
  // The parsed JSON body, or undefined when it is empty or not JSON.
  body: unknown;
}

export class DeadlinePassed extends Error {
  constructor() {
    super('The service did not answer in time.');
    this.name = 'DeadlinePassed';
  }
}

// Sends and reads the whole answer within `ms`; rejects with DeadlinePassed
// past it, else with what the fetch rejects with.
export async function readWithin(
  url: string,
  init: RequestInit,
  ms: number,
): Promise<{ status: number; ok: boolean; headers: Headers; text: string }> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  // Also ends a request whose fetch does not honour the abort.
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new DeadlinePassed());
    }, ms);
  });
  const read = (async () => {
    const response = await fetch(url, { ...init, signal: controller.signal });
    const text = await response.text();
    return { status: response.status, ok: response.ok, headers: response.headers, text };
  })();
  // A read that fails after the deadline has nobody to tell.
  read.catch(() => undefined);
  try {
    return await Promise.race([read, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

export function parseJsonBody(text: string): unknown {
  try {
    return text === '' ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Sends with credentials, reads the whole answer within the deadline, and
// answers null for a network failure or a passed deadline.
export async function syncRequest(path: string, init: RequestInit = {}): Promise<SyncAnswer | null> {
  try {
    const answer = await readWithin(path, { credentials: 'include', ...init }, SYNC_REQUEST_DEADLINE_MS);
    return { status: answer.status, ok: answer.ok, headers: answer.headers, body: parseJsonBody(answer.text) };
  } catch {
    return null;
  }
}
