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

// The shell's app-internal origin: its custom asset scheme, or the localhost
// alias used for that scheme.
export const APP_ASSET_SCHEME = 'corvenly-asset:';
export const APP_ASSET_LOCALHOST = 'corvenly-asset.localhost';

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
  const { protocol, hostname } = target.location;
  return protocol === APP_ASSET_SCHEME || hostname === APP_ASSET_LOCALHOST;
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
