// Mounts the save dialog for quick capture and, inside the shell, the
// runtime daemon for as long as the frame is shown.
import { useEffect, useRef } from 'react';
import { isDesktopRuntime } from '../desktopRuntime';
import type { ShowBanner } from '../frame/banner';
import { useQuickCaptureStore } from './store';
import { dispatchItemSaved } from './itemSaved';
import { SaveDialog, type SavedItem } from './SaveDialog';

export function QuickCaptureHost({ showBanner }: { showBanner: ShowBanner }) {
  const isOpen = useQuickCaptureStore((state) => state.isOpen);
  const close = useQuickCaptureStore((state) => state.close);
  const savedIds = useRef(new Set<string>());

  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let stop: (() => void) | null = null;
    let unmounted = false;
    void import('../daemon/useDesktopRuntimeDaemon').then(({ startDesktopRuntimeDaemon }) => {
      if (unmounted) return;
      stop = startDesktopRuntimeDaemon({ openQuickCapture: useQuickCaptureStore.getState().open, showBanner });
    });
    return () => {
      unmounted = true;
      stop?.();
    };
  }, [showBanner]);

  const onSavedItem = (item: SavedItem) => {
    savedIds.current.add(item.id);
    dispatchItemSaved(item);
  };
  const onSaved = (id: string) => {
    if (!savedIds.current.has(id)) dispatchItemSaved(null);
  };
  const onClose = () => {
    savedIds.current.clear();
    close();
  };

  return <SaveDialog open={isOpen} mode="quick-capture" onSavedItem={onSavedItem} onSaved={onSaved} onClose={onClose} />;
}
