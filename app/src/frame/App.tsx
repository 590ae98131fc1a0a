import { StrictMode, useLayoutEffect } from 'react';
import { Rail } from './Rail';
import { BannerView } from './BannerView';
import { showBanner, takeBackBanner } from './banner';
import { useFrameStore } from './frameStore';
import { LibraryPage } from './LibraryPage';
import { SettingsPage } from './SettingsPage';
import { QuickCaptureHost } from '../quickCapture/QuickCaptureHost';
import { useStoreNotice } from './storeNotice';
import './frame.css';

export function AppFrame() {
  const view = useFrameStore((state) => state.view);
  useStoreNotice();
  // Each view starts at its top, not at the scroll offset of the last one.
  useLayoutEffect(() => {
    const page = document.scrollingElement ?? document.documentElement;
    page.scrollTop = 0;
  }, [view]);
  return (
    <div className="app-frame" data-testid="app-frame">
      <Rail />
      <main className="app-main">
        {view === 'settings' ? <SettingsPage showBanner={showBanner} /> : <LibraryPage />}
        <BannerView />
      </main>
      <QuickCaptureHost showBanner={showBanner} takeBackBanner={takeBackBanner} />
    </div>
  );
}

export function AppRoot() {
  return (
    <StrictMode>
      {/* Tooltips bring their own Tooltip.Provider: the popper code then stays
          out of the entry chunk. */}
      <AppFrame />
    </StrictMode>
  );
}
