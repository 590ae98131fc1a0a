import * as Tooltip from '@radix-ui/react-tooltip';
import type { UpdatePillCopy } from './RailUpdatePill';

// The pill itself. Its name is its label, shown in the expanded rail and
// kept out of sight in the collapsed one, so the name begins with what the
// pill shows. While an install runs it stays focusable and ignores clicks.
export default function UpdatePillButton({
  copy,
  installing,
  onInstall,
}: {
  copy: UpdatePillCopy;
  installing: boolean;
  onInstall: () => void;
}) {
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
            aria-disabled={installing ? 'true' : undefined}
            onClick={onInstall}
          >
            <span className="rail-update-dot" aria-hidden="true" />
            <span className="rail-update-label">{copy.label}</span>
          </button>
        </Tooltip.Trigger>
        {/* In the rail, inside the page's landmarks. */}
        <Tooltip.Content className="tooltip" side="right" sideOffset={6}>
          {copy.text}
        </Tooltip.Content>
      </Tooltip.Root>
    </Tooltip.Provider>
  );
}
