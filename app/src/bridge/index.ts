// The on-demand half of the page's desktop support: everything that calls
// native commands or talks to the service for the desktop.
export {
  invokeDesktopCommand,
  toDesktopError,
  failedStepText,
  isNoAnswer,
  DESKTOP_FALLBACK_ERROR,
  NATIVE_NO_ANSWER,
  NATIVE_UNREADABLE,
} from './commands';
export { startLibraryPass, runLibraryPassWhenFree } from './libraryPass';
export {
  signInTicket,
  isCurrentSignIn,
  ensureSameSignIn,
  SignInChangedError,
  SIGNED_OUT_SINCE,
  type SignInTicket,
} from './signInGeneration';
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
  normalizeDesktopSession,
  getDesktopAuthSession,
  isDesktopSessionPersisted,
  loadDesktopAuthSession,
  setDesktopAuthSession,
  logoutDesktopSession,
  type DesktopAuthSession,
  type DesktopAuthChangeReason,
} from './session';
export {
  startDesktopPkceLogin,
  completeDesktopDeepLinkAuth,
  BUILT_IN_AUTH_PROVIDER_HOST,
  BUILT_IN_DESKTOP_CLIENT_ID,
  type StartPkceOptions,
  type StartPkceResponse,
} from './signin';
export { installDesktopBridgeListeners, uninstallDesktopBridgeListeners, desktopLinkAction } from './listeners';
export {
  getDesktopUpdateStatus,
  setDesktopUpdatePreferences,
  checkDesktopUpdates,
  installDesktopUpdateAndRestart,
} from './updates';
export { ensureDesktopMediaTicket, resetMediaTicketRequests } from './mediaTicketRequests';
export { installMediaRewriters } from './mediaRewriters';
export {
  getDesktopApiCache,
  setDesktopApiCache,
  invalidateDesktopApiCachePrefix,
  cacheDesktopHotItem,
  invalidateDesktopHotCache,
  type DesktopApiCacheEntry,
} from './apiCache';
export { installDesktopFetchAccelerator } from './install';
export { loadDesktopSqliteCacheIntoMemory, prewarmAllDesktopSurfaces } from './warmup';
export {
  desktopGetItems,
  desktopGetItem,
  type SavedItemsQuery,
  type SavedItemsPage,
  type SavedItemsFetcher,
  type SavedItemFetcher,
} from './itemReads';
export {
  syncDesktopChangesNow,
  resetInventoryState,
  forgetInventoryEtag,
  getInventorySnapshot,
  getDesktopLocalItem,
  listDesktopLocalItems,
  listDesktopLocalPage,
  searchDesktopLocalItems,
  searchDesktopLocalPage,
  mapLocalItemToSavedItem,
  type DesktopSyncResult,
  type LocalLibraryItem,
  type InventoryEntry,
} from './sync';
export {
  runMarkdownFolderPass,
  type MarkdownFolderPassInput,
  writeDesktopVault,
  removeFromDesktopVault,
  exportDesktopVaultNow,
  vaultNeedsFullExport,
  ingestDesktopWatchedFolder,
  emptyIntakeSummary,
  MARKDOWN_STEP,
  WATCHED_FOLDER_STEP,
  type VaultWriteReport,
  type VaultRemoveReport,
  type IntakeSummary,
} from './vault';
