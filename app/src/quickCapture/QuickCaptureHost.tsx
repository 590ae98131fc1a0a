// Mounts the save dialog for quick capture and, inside the shell, the
// runtime daemon for as long as the frame is shown.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { AUTH_CHANGED_EVENT, isDesktopRuntime } from '../desktopRuntime';
import type { ShowBanner, TakeBackBanner } from '../frame/banner';
import { useQuickCaptureStore } from './store';
import { dispatchItemSaved } from './itemSaved';
import type { SavedItem } from './SaveDialog';

// The dialog has no trigger: closed, it hands the focus back to what had it
// when it opened, else to the Library's search box.
export const QUICK_CAPTURE_FALLBACK_FOCUS_ID = 'library-search';

// The words of a save that failed after its dialog closed.
export function lateSaveFailedText(url: string): string {
  return `Could not save ${url}. Check the address and your connection, then try again.`;
}

// The dialog and its Radix code load the first time quick capture opens.
const SaveDialog = lazy(() => import('./SaveDialog').then((module) => ({ default: module.SaveDialog })));

export function QuickCaptureHost({
  showBanner,
  takeBackBanner,
}: {
  showBanner: ShowBanner;
  takeBackBanner?: TakeBackBanner;
}) {
  const isOpen = useQuickCaptureStore((state) => state.isOpen);
  const close = useQuickCaptureStore((state) => state.close);
  const savedIds = useRef(new Set<string>());
  const opener = useRef<HTMLElement | null>(null);
  const [wanted, setWanted] = useState(isOpen);
  if (isOpen && !wanted) setWanted(true);

  // Taken as the store opens, before the dialog moves the focus.
  useEffect(
    () =>
      useQuickCaptureStore.subscribe((state, previous) => {
        if (!state.isOpen || previous.isOpen) return;
        const focused = document.activeElement;
        opener.current = focused instanceof HTMLElement && focused !== document.body ? focused : null;
      }),
    [],
  );

  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let stop: (() => void) | null = null;
    let unmounted = false;
    void import('../daemon/useDesktopRuntimeDaemon').then(({ startDesktopRuntimeDaemon }) => {
      if (unmounted) return;
      stop = startDesktopRuntimeDaemon({
        openQuickCapture: useQuickCaptureStore.getState().open,
        showBanner,
        takeBackBanner,
      });
    });
    return () => {
      unmounted = true;
      stop?.();
    };
  }, [showBanner, takeBackBanner]);

  // A late failure's banner names the link of the person who typed it, and a
  // link not sent tells of the change before: it goes at the next one.
  const lateFailure = useRef<string | null>(null);
  useEffect(() => {
    const signInChanged = () => {
      if (lateFailure.current !== null) takeBackBanner?.(lateFailure.current);
      lateFailure.current = null;
    };
    window.addEventListener(AUTH_CHANGED_EVENT, signInChanged);
    return () => window.removeEventListener(AUTH_CHANGED_EVENT, signInChanged);
  }, [takeBackBanner]);
  const onNotSent = (message: string) => {
    lateFailure.current = message;
    showBanner(message, 'error');
  };
  const onLateFailure = (url: string) => onNotSent(lateSaveFailedText(url));

  const onSavedItem = (item: SavedItem) => {
    savedIds.current.add(item.id);
    dispatchItemSaved(item);
  };
  const onSaved = (id: string) => {
    if (!savedIds.current.has(id)) dispatchItemSaved(null);
  };
  const returnFocus = () => {
    const back = opener.current;
    opener.current = null;
    return back?.isConnected ? back : document.getElementById(QUICK_CAPTURE_FALLBACK_FOCUS_ID);
  };
  const onClose = () => {
    savedIds.current.clear();
    close();
  };

  if (!wanted) return null;
  return (
    <Suspense fallback={null}>
      <SaveDialog
        open={isOpen}
        mode="quick-capture"
        onSavedItem={onSavedItem}
        onSaved={onSaved}
        onClose={onClose}
        onLateFailure={onLateFailure}
        onNotSent={onNotSent}
        returnFocus={returnFocus}
      />
    </Suspense>
  );
}
