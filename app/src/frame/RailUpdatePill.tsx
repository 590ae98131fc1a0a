import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import {
  isDesktopRuntime,
  peekDesktopUpdateStatus,
  subscribeDesktopUpdateStatus,
  type DesktopUpdateStatus,
} from '../desktopRuntime';

// What the pill says: `label` is its name and, in the expanded rail, its
// text; `text` is its tooltip.
export interface UpdatePillCopy {
  label: string;
  text: string;
}

export const UPDATE_PILL_READY: UpdatePillCopy = {
  label: 'Update ready · Restart',
  text: 'Newer version available. Restart to update.',
};
export const UPDATE_PILL_AVAILABLE: UpdatePillCopy = {
  label: 'Update available · Restart',
  text: 'Newer version available. Restart to download and install it.',
};
export const UPDATE_PILL_DOWNLOADING: UpdatePillCopy = {
  label: 'Downloading update…',
  text: 'The newer version is downloading.',
};
export const UPDATE_PILL_REQUIRED: UpdatePillCopy = {
  label: 'Update required · Restart',
  text: 'This version needs an update. Restart to update.',
};

// The button and its tooltip load only when there is an update to offer.
const UpdatePillButton = lazy(() => import('./UpdatePillButton'));

export function shouldShowDesktopUpdatePill(status: DesktopUpdateStatus | null): boolean {
  if (!status) return false;
  return status.state === 'ready' || status.state === 'available' || status.mandatory_upgrade === true;
}

// The pill says where the update stands, so it never offers a restart into
// an update that is not there yet.
export function updatePillCopy(status: DesktopUpdateStatus): UpdatePillCopy {
  if (status.state === 'ready') return UPDATE_PILL_READY;
  if (status.state === 'downloading') return UPDATE_PILL_DOWNLOADING;
  if (status.mandatory_upgrade === true) return UPDATE_PILL_REQUIRED;
  return UPDATE_PILL_AVAILABLE;
}

// The rail's update pill: inside the shell, while an update is offered or
// required; a click, unless an install it started still runs, installs the
// update and restarts.
export function RailUpdatePill() {
  const [status, setStatus] = useState<DesktopUpdateStatus | null>(() => peekDesktopUpdateStatus());
  const [installing, setInstalling] = useState(false);
  // Two clicks in one frame both see the state before the re-render.
  const running = useRef(false);

  useEffect(() => {
    setStatus(peekDesktopUpdateStatus());
    return subscribeDesktopUpdateStatus(setStatus);
  }, []);

  const install = async () => {
    if (running.current) return;
    running.current = true;
    setInstalling(true);
    try {
      const bridge = await import('../bridge');
      await bridge.installDesktopUpdateAndRestart();
    } catch {
      // The native side reports a failed install itself.
    } finally {
      running.current = false;
      setInstalling(false);
    }
  };

  // While its install runs the pill stays, through "downloading", so the
  // focus on it is not dropped.
  if (!isDesktopRuntime() || !status || !(shouldShowDesktopUpdatePill(status) || installing)) return null;
  return (
    <Suspense fallback={null}>
      <UpdatePillButton copy={updatePillCopy(status)} installing={installing} onInstall={install} />
    </Suspense>
  );
}
