// Where the page runs: inside the desktop shell or a browser, on the shell's
// packaged origin or not, and which origin the service's API lives at.

import type { Invoke } from './types';

export interface DesktopHostMembers {
  isDesktop?: unknown;
  apiOrigin?: unknown;
  invoke?: unknown;
}

export interface DesktopWindow {
  corvenlyDesktop?: DesktopHostMembers;
  __CORVENLY_IPC__?: { invoke?: Invoke };
}

// The shell's app-internal origins: the scheme that serves the page
// (corvenly-app://localhost) and the asset-file scheme, each also in the
// localhost-alias form the framework uses for a scheme.
export const APP_SCHEME = 'corvenly-app:';
export const APP_LOCALHOST = 'corvenly-app.localhost';
export const APP_ASSET_SCHEME = 'corvenly-asset:';
export const APP_ASSET_LOCALHOST = 'corvenly-asset.localhost';

// True when `href` is a document of one of the shell's own origins.
export function isShellOriginUrl(href: string): boolean {
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return false;
  }
  return (
    url.protocol === APP_SCHEME ||
    url.protocol === APP_ASSET_SCHEME ||
    url.hostname === APP_LOCALHOST ||
    url.hostname === APP_ASSET_LOCALHOST
  );
}

// The service's API origin when the host gives none (a build setting).
export const BUILT_IN_API_ORIGIN: string =
  (import.meta.env.VITE_CORVENLY_API_ORIGIN as string | undefined) ?? 'https://api.corvenly.com';

export function desktopWindow(): (Window & DesktopWindow) | undefined {
  return typeof window === 'undefined' ? undefined : (window as Window & DesktopWindow);
}

export function isDesktopRuntime(): boolean {
  const target = desktopWindow();
  if (!target) return false;
  if (target.corvenlyDesktop?.isDesktop) return true;
  return target.__CORVENLY_IPC__ != null;
}

function hostApiOrigin(target: DesktopWindow): string | null {
  const origin = target.corvenlyDesktop?.apiOrigin;
  return typeof origin === 'string' && origin !== '' ? origin : null;
}

export function isPackagedDesktopOrigin(): boolean {
  const target = desktopWindow();
  if (!target) return false;
  if (hostApiOrigin(target) !== null) return true;
  return isShellOriginUrl(target.location.href);
}

function withoutTrailingSlashes(text: string): string {
  return text.replace(/\/+$/, '');
}

export function getDesktopApiOrigin(): string {
  const target = desktopWindow();
  const fromHost = target ? hostApiOrigin(target) : null;
  if (fromHost !== null) return withoutTrailingSlashes(fromHost);
  return withoutTrailingSlashes(BUILT_IN_API_ORIGIN.trim());
}
