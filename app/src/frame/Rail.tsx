import { lazy, Suspense, type ReactElement } from 'react';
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

// The tooltip code loads after the first render, out of the entry chunk;
// until then the buttons stand without it.
const RailTip = lazy(() => import('./RailTip'));

function Tip({ text, shown, children }: { text: string; shown: boolean; children: ReactElement }) {
  return (
    <Suspense fallback={children}>
      <RailTip text={text} shown={shown}>
        {children}
      </RailTip>
    </Suspense>
  );
}

export function Rail() {
  const view = useFrameStore((state) => state.view);
  const expanded = useFrameStore((state) => state.railExpanded);
  const show = useFrameStore((state) => state.show);
  const toggle = useFrameStore((state) => state.toggleRail);
  const desktop = isDesktopRuntime();
  const toggleLabel = expanded ? 'Collapse navigation' : 'Expand navigation';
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
            <Tip text={entry.label} shown={!expanded}>
              <button
                type="button"
                className="rail-link"
                aria-current={view === entry.view ? 'page' : undefined}
                onClick={() => show(entry.view)}
              >
                {/* Collapsed, the initial stands for the name, which stays the button's name. */}
                <span className="rail-initial" aria-hidden="true">
                  {entry.label.slice(0, 1)}
                </span>
                <span className="rail-label">{entry.label}</span>
              </button>
            </Tip>
          </li>
        ))}
      </ul>
      <div className="rail-bottom">
        {/* rail-update-pill */}
        <RailUpdatePill />
        <AccountMenu />
        <Tip text={toggleLabel} shown={!expanded}>
          <button type="button" className="rail-toggle" aria-label={toggleLabel} aria-expanded={expanded} onClick={toggle}>
            <span aria-hidden="true">{expanded ? '‹' : '›'}</span>
          </button>
        </Tip>
      </div>
    </nav>
  );
}
