import './style.css';
import { invokeDesktopCommand, isDesktopRuntime } from './desktop';

async function showRuntimeStatus(): Promise<void> {
  const kind = document.getElementById('runtime-kind');
  const status = document.getElementById('runtime-status');
  if (!kind || !status) return;
  kind.textContent = isDesktopRuntime() ? 'Desktop application' : 'Browser';
  try {
    const value = await invokeDesktopCommand('desktop_get_status');
    status.textContent = value === null ? 'No desktop runtime.' : JSON.stringify(value, null, 2);
    status.dataset.state = value === null ? 'browser' : 'ready';
  } catch (error) {
    status.textContent = (error as Error).message;
    status.dataset.state = 'error';
  }
}

void showRuntimeStatus();
