import { isDesktopRuntime } from '../desktopRuntime';
import { useFrameStore, type FrameView } from './frameStore';
import { AccountMenu } from './AccountMenu';
import { RailUpdatePill } from './RailUpdatePill';

// The attribute by which the shell lets the person move the window.
export const WINDOW_DRAG_ATTRIBUTE = 'data-corvenly-drag-region';

const NAV: { view: FrameView; label: string }[] = [
  { view: 'library', label: 'Library' },
  { view: 'settings', label: 'Settings' },
];

export function Rail() {
  const view = useFrameStore((state) => state.view);
  const expanded = useFrameStore((state) => state.railExpanded);
  const show = useFrameStore((state) => state.show);
  const toggle = useFrameStore((state) => state.toggleRail);
  const desktop = isDesktopRuntime();
  return (
    <nav className="rail" aria-label="Main" data-expanded={expanded ? 'true' : 'false'} data-testid="rail">
      {desktop ? <div className="rail-drag-strip" aria-hidden="true" {...{ [WINDOW_DRAG_ATTRIBUTE]: '' }} /> : null}
      <div className="rail-brand">
        <span className="rail-dot" aria-hidden="true" />
        {expanded ? <span className="rail-name">Corvenly</span> : null}
      </div>
      <ul className="rail-nav">
        {NAV.map((entry) => (
          <li key={entry.view}>
            <button
              type="button"
              className="rail-link"
              aria-current={view === entry.view ? 'page' : undefined}
              onClick={() => show(entry.view)}
            >
              {expanded ? entry.label : entry.label.slice(0, 1)}
            </button>
          </li>
        ))}
      </ul>
      <div className="rail-bottom">
        {/* rail-update-pill */}
        <RailUpdatePill expanded={expanded} />
        <AccountMenu />
        <button
          type="button"
          className="rail-toggle"
          aria-label={expanded ? 'Collapse navigation' : 'Expand navigation'}
          aria-expanded={expanded}
          onClick={toggle}
        >
          {expanded ? '‹' : '›'}
        </button>
      </div>
    </nav>
  );
}
