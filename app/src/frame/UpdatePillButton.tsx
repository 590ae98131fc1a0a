import { useRef, useState } from 'react';
import * as Tooltip from '@radix-ui/react-tooltip';

// The pill itself: a click, unless an install it started still runs,
// installs the update and restarts.
export default function UpdatePillButton({ expanded, text, label }: { expanded: boolean; text: string; label: string }) {
  const [installing, setInstalling] = useState(false);
  // Two clicks in one frame both see the state before the re-render.
  const running = useRef(false);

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

  // Each tooltip brings its own provider, so the popper code stays out of
  // the entry chunk until a tooltip is shown.
  return (
    <Tooltip.Provider delayDuration={300}>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <button
            type="button"
            className="rail-update-pill"
            data-testid="rail-desktop-update-pill"
            aria-label={text}
            disabled={installing}
            onClick={install}
          >
            <span className="rail-update-dot" aria-hidden="true" />
            {expanded ? <span className="rail-update-label">{label}</span> : null}
          </button>
        </Tooltip.Trigger>
        {/* In the rail, inside the page's landmarks. */}
        <Tooltip.Content className="tooltip" side="right" sideOffset={6}>
          {text}
        </Tooltip.Content>
      </Tooltip.Root>
    </Tooltip.Provider>
  );
}
