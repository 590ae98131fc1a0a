// The entry module. Boot order: storage migration, analytics, landing
// parameters, then (inside the shell) the bridge and its fetch wrapper, then
// the first render.
import { createRoot } from 'react-dom/client';
import { AppRoot } from './frame/App';

function render(): void {
  const root = document.getElementById('root');
  if (root) createRoot(root).render(<AppRoot />);
}

render();
