// The entry module. Boot order: storage migration, analytics, landing
// parameters, then (inside the shell) the bridge and its fetch wrapper, then
// the first render.
import { createRoot } from 'react-dom/client';
import { AppRoot } from './frame/App';
import { isDesktopRuntime } from './desktopRuntime';

function render(): void {
  const root = document.getElementById('root');
  if (root) createRoot(root).render(<AppRoot />);
}

// BRIDGE-LISTENERS: inside the shell the bridge's listeners (sign-in
// callbacks, pushed update statuses, media URLs, sign-in links) start before
// the first render; the fetch wrapper's install takes this over.
if (isDesktopRuntime()) {
  import('./bridge')
    .then((bridge) => bridge.installDesktopBridgeListeners())
    .catch((error: unknown) => console.error('[desktop] bridge failed to load', error))
    .finally(render);
} else {
  render();
}
