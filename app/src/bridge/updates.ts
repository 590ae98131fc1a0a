// Update wrappers over the native update commands (update work fills this in).
import type { DesktopUpdateStatus } from '../desktopRuntime';

export async function checkDesktopUpdates(): Promise<DesktopUpdateStatus | null> {
  return null;
}
