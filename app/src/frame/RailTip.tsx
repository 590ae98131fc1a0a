import { useState, type ReactElement } from 'react';
import * as Tooltip from '@radix-ui/react-tooltip';

// A rail button's tooltip, shown only while the rail is collapsed (when the
// button shows no more than its initial). Always mounted around the button,
// so collapsing the rail does not replace the button under the focus.
export default function RailTip({ text, shown, children }: { text: string; shown: boolean; children: ReactElement }) {
  const [open, setOpen] = useState(false);
  // While it is not shown the tooltip reports its opens but never its close
  // (the value it is given is already closed): it keeps no open of that time,
  // or collapsing the rail would show every tooltip focused before.
  if (!shown && open) setOpen(false);
  return (
    <Tooltip.Provider delayDuration={300}>
      <Tooltip.Root open={shown && open} onOpenChange={(next) => setOpen(next && shown)}>
        <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
        {/* In the rail, inside the page's landmarks. */}
        <Tooltip.Content className="tooltip" side="right" sideOffset={6}>
          {text}
        </Tooltip.Content>
      </Tooltip.Root>
    </Tooltip.Provider>
  );
}
