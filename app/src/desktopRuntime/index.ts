// The always-loaded half of the page's desktop support: shell detection, the
// API origin, URL resolution, the token slot and the small stores that every
// surface may ask without loading the bridge.
export type { Invoke } from './types';
export {
  isDesktopRuntime,
  isPackagedDesktopOrigin,
  getDesktopApiOrigin,
  BUILT_IN_API_ORIGIN,
  type DesktopWindow,
} from './shell';
export { publishDesktopAuthToken, peekDesktopAuthToken } from './token';
export {
  resolveDesktopApiUrl,
  resolveDesktopWebSocketUrl,
  desktopSocketNeedsTicket,
  resolveDesktopWebSocketUrlWithTicket,
} from './urls';
export { peekMediaTicket } from './mediaTickets';
export { desktopWindow } from './shell';
export {
  peekDesktopUpdateStatus,
  publishDesktopUpdateStatus,
  subscribeDesktopUpdateStatus,
  type DesktopUpdateStatus,
} from './updateStatus';
export { peekDesktopHotItem, type SavedItem } from './hotItems';
