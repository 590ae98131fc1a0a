// The always-loaded half of the page's desktop support: shell detection, the
// API origin, URL resolution, the token slot and the small stores that every
// surface may ask without loading the bridge.
export type { Invoke } from './types';
export {
  isDesktopRuntime,
  isPackagedDesktopOrigin,
  getDesktopApiOrigin,
  BUILT_IN_API_ORIGIN,
  isShellOriginUrl,
  type DesktopWindow,
} from './shell';
export { publishDesktopAuthToken, peekDesktopAuthToken } from './token';
export { isUnfinishedSignOut } from './signOut';
export {
  resolveDesktopApiUrl,
  resolveDesktopWebSocketUrl,
  desktopSocketNeedsTicket,
  resolveDesktopWebSocketUrlWithTicket,
} from './urls';
export {
  peekMediaTicket,
  storeMediaTickets,
  clearMediaTickets,
  mediaTicketPath,
  MEDIA_TICKET_LIMIT,
  MEDIA_TICKET_MARGIN_MS,
} from './mediaTickets';
export { desktopWindow } from './shell';
export {
  peekDesktopUpdateStatus,
  publishDesktopUpdateStatus,
  noteDesktopUpgradeRequiredByService,
  subscribeDesktopUpdateStatus,
  normalizeDesktopUpdateStatus,
  DESKTOP_FALLBACK_UPDATE_STATUS,
  type DesktopUpdateStatus,
  type DesktopUpdatePreferences,
} from './updateStatus';
export {
  peekDesktopHotItem,
  isCompleteDesktopHotItem,
  holdDesktopHotItem,
  desktopHotItemCache,
  peekDesktopHotList,
  cacheDesktopHotList,
  clearDesktopHotLists,
  subscribeDesktopHotLists,
  DESKTOP_HOT_ITEM_LIMIT,
  hasValue,
  type SavedItem,
  type DesktopHotList,
} from './hotItems';
export {
  AUTH_CALLBACK_EVENT,
  UPDATE_STATUS_EVENT,
  STORE_STATUS_EVENT,
  AUTH_CHANGED_EVENT,
  SESSION_PERSISTENCE_EVENT,
  AUTH_ERROR_EVENT,
} from './events';
export { peekDesktopStoreStatus, subscribeDesktopStoreStatus, type DesktopStoreStatus } from './storeStatus';
