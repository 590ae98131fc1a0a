import { useEffect, useRef, useState } from 'react';
import * as Tooltip from '@radix-ui/react-tooltip';
import {
  isDesktopRuntime,
  peekDesktopUpdateStatus,
  subscribeDesktopUpdateStatus,
  type DesktopUpdateStatus,
} from '../desktopRuntime';

export const UPDATE_PILL_TEXT = 'Newer version available. Restart to update.';
export const UPDATE_PILL_LABEL = 'Update ready · Restart';

export function shouldShowDesktopUpdatePill(status: DesktopUpdateStatus | null): boolean {
  if (!status) return false;
  return status.state === 'ready' || status.state === 'available' || status.mandatory_upgrade === true;
}

// The rail's "Update ready" pill: inside the shell, while an update is
// offered or required; a click installs it and restarts.
export function RailUpdatePill({ expanded }: { expanded: boolean }) {
  const [status, setStatus] = useState<DesktopUpdateStatus | null>(() => peekDesktopUpdateStatus());
  const [installing, setInstalling] = useState(false);
  // Two clicks in one frame both see the state before the re-render.
  const running = useRef(false);

  useEffect(() => {
    setStatus(peekDesktopUpdateStatus());
    return subscribeDesktopUpdateStatus(setStatus);
  }, []);

  if (!isDesktopRuntime() || !shouldShowDesktopUpdatePill(status)) return null;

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

  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          className="rail-update-pill"
          data-testid="rail-desktop-update-pill"
          aria-label={UPDATE_PILL_TEXT}
          disabled={installing}
          onClick={install}
        >
          <span className="rail-update-dot" aria-hidden="true" />
          {expanded ? <span className="rail-update-label">{UPDATE_PILL_LABEL}</span> : null}
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side="right" sideOffset={6}>
          {UPDATE_PILL_TEXT}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
