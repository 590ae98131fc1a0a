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
