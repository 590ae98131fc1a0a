// The entry module. Boot order: storage migration, analytics, then (inside
// the shell) the bridge and its fetch wrapper, then the first render.
import { createRoot } from 'react-dom/client';
import { AppRoot } from './frame/App';
import { isDesktopRuntime } from './desktopRuntime';
import { migrateLegacyStorageKeys } from './boot/migrateLegacyStorageKeys';
import { initAnalytics } from './boot/analytics';

export { dispatchItemSaved } from './quickCapture/itemSaved';

function render(): void {
  const root = document.getElementById('root');
  if (root) createRoot(root).render(<AppRoot />);
}

async function boot(): Promise<void> {
  migrateLegacyStorageKeys();
  initAnalytics({ disableExternalDependencyLoading: isDesktopRuntime() });
  if (isDesktopRuntime()) {
    try {
      const bridge = await import('./bridge');
      bridge.installDesktopFetchAccelerator();
      void bridge.loadDesktopSqliteCacheIntoMemory();
    } catch (error) {
      // The page still renders; its requests just go out unaccelerated.
      console.error('[boot] the desktop bridge did not load', error);
    }
  }
  render();
}

void boot();
