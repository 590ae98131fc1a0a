// The bridge's install step inside the shell: the window listeners, then the
// fetch wrapper. Boot, the daemon and the prewarm call it; it is idempotent.
import { installDesktopFetchWrapper } from './fetchAccelerator';
import { installDesktopBridgeListeners } from './listeners';

export function installDesktopFetchAccelerator(): void {
  installDesktopBridgeListeners();
  installDesktopFetchWrapper();
}
