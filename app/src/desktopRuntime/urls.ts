// API and socket URLs of the service as the page should use them.

import { desktopWindow, getDesktopApiOrigin, isDesktopRuntime, isPackagedDesktopOrigin } from './shell';
import { peekDesktopAuthToken } from './token';
import { peekMediaTicket } from './mediaTickets';

export interface ResolveOptions {
  withMediaTicket?: boolean;
}

export function resolveDesktopApiUrl(path: string, options: ResolveOptions = {}): string {
  if (path === '' || !desktopWindow() || !isPackagedDesktopOrigin() || !path.startsWith('/api/')) return path;
  const url = new URL(path, getDesktopApiOrigin() + '/');
  if (options.withMediaTicket) {
    const ticket = peekMediaTicket(url.pathname);
    if (ticket !== null && !url.searchParams.has('media_ticket')) url.searchParams.set('media_ticket', ticket);
  }
  return url.toString();
}

export function resolveDesktopWebSocketUrl(path: string): string {
  const target = desktopWindow();
  if (!target) return path;
  const rooted = path.startsWith('/') ? path : '/' + path;
  if (isPackagedDesktopOrigin()) {
    const api = new URL(getDesktopApiOrigin());
    const scheme = api.protocol === 'https:' ? 'wss:' : 'ws:';
    return new URL(`${scheme}//${api.host}${rooted}`).toString();
  }
  const scheme = target.location.protocol === 'https:' ? 'wss:' : 'ws:';
  let url = `${scheme}//${target.location.host}${rooted}`;
  const token = peekDesktopAuthToken();
  if (isDesktopRuntime() && token !== null && !url.includes('token=')) {
    url += (url.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
  }
  return url;
}

export function desktopSocketNeedsTicket(): boolean {
  return isPackagedDesktopOrigin() && peekDesktopAuthToken() !== null;
}

export async function resolveDesktopWebSocketUrlWithTicket(path: string): Promise<string> {
  const url = resolveDesktopWebSocketUrl(path);
  const token = peekDesktopAuthToken();
  if (!isPackagedDesktopOrigin() || token === null) return url;
  const response = await fetch(getDesktopApiOrigin() + '/api/ws/ticket', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token },
  });
  if (response.status < 200 || response.status > 299) {
    throw new Error('WebSocket ticket request returned HTTP ' + response.status);
  }
  const body = (await response.json().catch(() => null)) as { ticket?: unknown } | null;
  const ticket = body?.ticket;
  if (typeof ticket !== 'string' || ticket === '') throw new Error('WebSocket ticket response carried no ticket');
  const withTicket = new URL(url);
  withTicket.searchParams.set('ticket', ticket);
  return withTicket.toString();
}
