// What the frame says about the shell's offline copy of the Library: that it
// is being prepared, once that takes a while, and why the shell could not
// prepare it (a full disk, a read-only file), in the shell's own words.
// Everything else waits for the store as it waits for any slow command.
import { useEffect } from 'react';
import { isDesktopRuntime, peekDesktopStoreStatus, subscribeDesktopStoreStatus, type DesktopStoreStatus } from '../desktopRuntime';
import { showBanner, useBannerStore } from './banner';

export const STORE_PREPARING_MESSAGE =
  'Corvenly is preparing the offline copy of your Library. This happens once after an update and can take a minute; your Library shows as soon as it is ready.';
// A store that is ready by then is not worth a word.
export const STORE_PREPARING_DELAY_MS = 2000;

export function useStoreNotice(): void {
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const apply = (status: DesktopStoreStatus | null) => {
      clearTimeout(timer);
      if (!status) return;
      if (status.state === 'preparing') {
        timer = setTimeout(() => showBanner(STORE_PREPARING_MESSAGE, 'warning'), STORE_PREPARING_DELAY_MS);
        return;
      }
      const banner = useBannerStore.getState();
      if (banner.banner?.message === STORE_PREPARING_MESSAGE) banner.dismiss();
      if (status.notice) showBanner(status.notice, 'error');
    };
    apply(peekDesktopStoreStatus());
    const unsubscribe = subscribeDesktopStoreStatus(apply);
    return () => {
      clearTimeout(timer);
      unsubscribe();
    };
  }, []);
}
