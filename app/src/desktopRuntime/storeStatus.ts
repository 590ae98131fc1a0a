// Where the shell's offline copy of the Library is: still being prepared
// (the one-time rebuild of an older copy after an update can take a while)
// or ready, with what the person is to be told about it. The shell's
// page-load hook sets window.__CORVENLY_STORE_STATUS__ while there is
// something to say, and dispatches STORE_STATUS_EVENT with the same detail
// once the store is there.

import { STORE_STATUS_EVENT } from './events';
import { desktopWindow } from './shell';

export interface DesktopStoreStatus {
  state: 'preparing' | 'ready';
  notice?: string;
  // False while nothing new can be kept offline (a full disk, a read-only
  // file): the notice says why, and no sync catches up until that changes.
  writable?: false;
}

function storeStatusOf(value: unknown): DesktopStoreStatus | null {
  if (!value || typeof value !== 'object') return null;
  const { state, notice, writable } = value as Record<string, unknown>;
  if (state !== 'preparing' && state !== 'ready') return null;
  const status: DesktopStoreStatus = { state };
  if (typeof notice === 'string' && notice !== '') status.notice = notice;
  if (writable === false) status.writable = false;
  return status;
}

// The status the shell gave this page last, or null when it said nothing.
export function peekDesktopStoreStatus(): DesktopStoreStatus | null {
  const target = desktopWindow() as (Window & { __CORVENLY_STORE_STATUS__?: unknown }) | undefined;
  return storeStatusOf(target?.__CORVENLY_STORE_STATUS__);
}

// Calls `listener` with every status the shell announces from now on.
export function subscribeDesktopStoreStatus(listener: (status: DesktopStoreStatus) => void): () => void {
  const target = desktopWindow();
  if (!target) return () => {};
  const heard = (event: Event) => {
    const status = storeStatusOf((event as CustomEvent<unknown>).detail);
    if (status) listener(status);
  };
  target.addEventListener(STORE_STATUS_EVENT, heard);
  return () => target.removeEventListener(STORE_STATUS_EVENT, heard);
}
