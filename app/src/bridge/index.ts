// The on-demand half of the page's desktop support: everything that calls
// native commands or talks to the service for the desktop.
export { invokeDesktopCommand, toDesktopError, DESKTOP_FALLBACK_ERROR } from './commands';
export {
  getDesktopStatus,
  setDesktopVaultConfig,
  pickDesktopFolder,
  setDesktopModelPackState,
  routeDesktopTask,
  desktopFallbackStatus,
  DESKTOP_FALLBACK_STATUS,
  type DesktopRuntimeStatus,
  type VaultConfig,
  type ModelPackInfo,
} from './status';
export {
  getDesktopAuthSession,
  isDesktopSessionPersisted,
  loadDesktopAuthSession,
  setDesktopAuthSession,
  type DesktopAuthSession,
} from './session';
export { installDesktopBridgeListeners } from './listeners';
export { checkDesktopUpdates } from './updates';
export {
  getDesktopApiCache,
  setDesktopApiCache,
  invalidateDesktopApiCachePrefix,
  cacheDesktopHotItem,
  invalidateDesktopHotCache,
  type DesktopApiCacheEntry,
} from './apiCache';
export { syncDesktopChangesNow, type DesktopSyncResult } from './sync';
export { runMarkdownFolderPass, type MarkdownFolderPassInput } from './vault';
