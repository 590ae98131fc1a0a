// The media-ticket store: media path -> ticket, newest last. The webview
// loads media itself and cannot send the bearer header, so media URLs on the
// API origin carry a short-lived ticket instead.

export const MEDIA_TICKET_LIMIT = 1000;
// A ticket with less than this left is treated as gone, so a URL never goes
// out with a ticket about to run out while the media loads.
export const MEDIA_TICKET_MARGIN_MS = 300_000;

interface HeldTicket {
  ticket: string;
  expiresAtMs: number;
}

const tickets = new Map<string, HeldTicket>();

const DUMMY_BASE = 'https://media-path.invalid';

// The path part of an "/api/" URL text, without query or fragment; null for
// anything else.
export function mediaTicketPath(urlOrPath: string): string | null {
  if (typeof urlOrPath !== 'string' || !urlOrPath.startsWith('/api/')) return null;
  try {
    return new URL(urlOrPath, DUMMY_BASE).pathname;
  } catch {
    return null;
  }
}

// The store key of a path or of an absolute URL whose path is under "/api/".
function keyOf(urlOrPath: string): string | null {
  const path = mediaTicketPath(urlOrPath);
  if (path !== null) return path;
  try {
    const { pathname } = new URL(urlOrPath);
    return pathname.startsWith('/api/') ? pathname : null;
  } catch {
    return null;
  }
}

export function storeMediaTickets(byPath: Record<string, string>, seconds: number): void {
  const expiresAtMs = Date.now() + seconds * 1000;
  for (const [path, ticket] of Object.entries(byPath)) {
    tickets.delete(path);
    tickets.set(path, { ticket, expiresAtMs });
  }
  for (const oldest of tickets.keys()) {
    if (tickets.size <= MEDIA_TICKET_LIMIT) break;
    tickets.delete(oldest);
  }
}

// The held ticket for the URL's path while it is still valid, else null.
export function peekMediaTicket(urlOrPath: string): string | null {
  const key = keyOf(urlOrPath);
  if (key === null) return null;
  const held = tickets.get(key);
  if (!held || held.expiresAtMs - Date.now() <= MEDIA_TICKET_MARGIN_MS) return null;
  return held.ticket;
}

export function clearMediaTickets(): void {
  tickets.clear();
}
