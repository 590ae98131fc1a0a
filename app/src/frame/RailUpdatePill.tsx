import { lazy, Suspense, useEffect, useState } from 'react';
import {
  isDesktopRuntime,
  peekDesktopUpdateStatus,
  subscribeDesktopUpdateStatus,
  type DesktopUpdateStatus,
} from '../desktopRuntime';

export const UPDATE_PILL_TEXT = 'Newer version available. Restart to update.';
export const UPDATE_PILL_LABEL = 'Update ready · Restart';

// The button and its tooltip load only when there is an update to offer.
const UpdatePillButton = lazy(() => import('./UpdatePillButton'));

export function shouldShowDesktopUpdatePill(status: DesktopUpdateStatus | null): boolean {
  if (!status) return false;
  return status.state === 'ready' || status.state === 'available' || status.mandatory_upgrade === true;
}

// The rail's "Update ready" pill: inside the shell, while an update is
// offered or required; a click installs it and restarts.
export function RailUpdatePill({ expanded }: { expanded: boolean }) {
  const [status, setStatus] = useState<DesktopUpdateStatus | null>(() => peekDesktopUpdateStatus());

  useEffect(() => {
    setStatus(peekDesktopUpdateStatus());
    return subscribeDesktopUpdateStatus(setStatus);
  }, []);

  if (!isDesktopRuntime() || !shouldShowDesktopUpdatePill(status)) return null;
  return (
    <Suspense fallback={null}>
      <UpdatePillButton expanded={expanded} text={UPDATE_PILL_TEXT} label={UPDATE_PILL_LABEL} />
    </Suspense>
  );
}
