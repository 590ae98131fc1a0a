// Window listeners of the bridge, installed once per page: sign-in callbacks
// (as events, and those that arrived before the page listened), pushed
// update statuses, media URL rewriting, and the sign-in, sign-up and
// sign-out links, which inside the shell never navigate the page.

import {
  AUTH_CALLBACK_EVENT,
  AUTH_ERROR_EVENT,
  UPDATE_STATUS_EVENT,
  isDesktopRuntime,
  normalizeDesktopUpdateStatus,
  publishDesktopUpdateStatus,
} from '../desktopRuntime';
import { installMediaRewriters } from './mediaRewriters';
import { logoutDesktopSession } from './session';
import { completeDesktopDeepLinkAuth, startDesktopPkceLogin } from './signin';
import { SignInChangedError } from './signInGeneration';

// Where the installed listeners' uninstall is kept: on the window, so that
// whichever evaluation of this module installed them, one call takes them
// away.
const INSTALLED = '__corvenlyBridgeListeners__';


function reportAuthError(error: unknown): void {
  window.dispatchEvent(new CustomEvent(AUTH_ERROR_EVENT, { detail: { error } }));
}

function complete(url: string): void {
  completeDesktopDeepLinkAuth(url).catch((error: unknown) => {
    // Ended by a sign-out or another sign-in meanwhile: nobody to tell.
    if (!(error instanceof SignInChangedError)) reportAuthError(error);
  });
}

function onAuthCallback(event: Event): void {
  const detail = (event as CustomEvent<unknown>).detail;
  const url =
    typeof detail === 'string'
      ? detail
      : detail !== null && typeof detail === 'object'
        ? (detail as { url?: unknown }).url
        : undefined;
  if (typeof url === 'string' && url !== '') complete(url);
}

function onUpdateStatus(event: Event): void {
  const detail = (event as CustomEvent<unknown>).detail;
  if (detail !== null && typeof detail === 'object') {
    publishDesktopUpdateStatus(normalizeDesktopUpdateStatus(detail));
  }
}

// What a click on a link with this href does inside the shell.
export type LinkAction = 'login' | 'signup' | 'logout' | null;

export function desktopLinkAction(href: string): LinkAction {
  if (href.startsWith('/signup')) return 'signup';
  if (href.startsWith('/login')) return 'login';
  if (href === '/logout' || href.startsWith('/logout?')) return 'logout';
  return null;
}

function onDocumentClick(event: MouseEvent): void {
  if (!isDesktopRuntime()) return;
  const target = event.target;
  if (!(target instanceof Element)) return;
  const anchor = target.closest('a[href]');
  if (!anchor) return;
  const action = desktopLinkAction(anchor.getAttribute('href') ?? '');
  if (action === null) return;
  event.preventDefault();
  if (action === 'logout') {
    logoutDesktopSession().catch((error: unknown) => console.error('[logout] desktop sign-out failed', error));
  } else {
    startDesktopPkceLogin({ screenHint: action }).catch(reportAuthError);
  }
}

type Held = Record<string, (() => void) | undefined>;

export function installDesktopBridgeListeners(): void {
  if (typeof window === 'undefined') return;
  const held = window as unknown as Held;
  if (held[INSTALLED]) return;
  held[INSTALLED] = () => {
    window.removeEventListener(AUTH_CALLBACK_EVENT, onAuthCallback);
    window.removeEventListener(UPDATE_STATUS_EVENT, onUpdateStatus);
    document.removeEventListener('click', onDocumentClick, true);
  };

  installMediaRewriters();
  window.addEventListener(AUTH_CALLBACK_EVENT, onAuthCallback);

  const target = window as unknown as { __CORVENLY_PENDING_AUTH_CALLBACKS__?: unknown };
  const queued = target.__CORVENLY_PENDING_AUTH_CALLBACKS__;
  if (Array.isArray(queued)) {
    for (const entry of queued.splice(0)) {
      if (typeof entry === 'string' && entry.trim() !== '') complete(entry.trim());
    }
  }

  window.addEventListener(UPDATE_STATUS_EVENT, onUpdateStatus);
  document.addEventListener('click', onDocumentClick, true);
}

// The listeners go (tests: a page evaluated anew installs its own, and an
// event must reach one page's handlers only); installing again puts them
// back.
export function uninstallDesktopBridgeListeners(): void {
  if (typeof window === 'undefined') return;
  const held = window as unknown as Held;
  const uninstall = held[INSTALLED];
  delete held[INSTALLED];
  uninstall?.();
}
