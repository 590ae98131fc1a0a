// Update wrappers over the native update commands. Each publishes the status
// it answers, so the rail and the Settings card follow every change.

import {
  normalizeDesktopUpdateStatus,
  publishDesktopUpdateStatus,
  type DesktopUpdatePreferences,
  type DesktopUpdateStatus,
} from '../desktopRuntime';
import { peekPublishedUpdateStatus } from '../desktopRuntime/updateStatus';
import { invokeDesktopCommand } from './commands';

export const CHECK_FAILED_FALLBACK = 'Unable to check for desktop updates';

function publish(status: DesktopUpdateStatus): DesktopUpdateStatus {
  publishDesktopUpdateStatus(status);
  return status;
}

export async function getDesktopUpdateStatus(): Promise<DesktopUpdateStatus> {
  const answer = await invokeDesktopCommand<DesktopUpdateStatus>('desktop_get_update_status');
  return publish(normalizeDesktopUpdateStatus(answer));
}

export async function setDesktopUpdatePreferences(prefs: DesktopUpdatePreferences): Promise<DesktopUpdateStatus> {
  const answer = await invokeDesktopCommand<DesktopUpdateStatus>('desktop_set_update_preferences', { prefs });
  return publish(normalizeDesktopUpdateStatus(answer, prefs));
}

// Never rejects: a failed check becomes an "error" status.
export async function checkDesktopUpdates(): Promise<DesktopUpdateStatus> {
  let current: DesktopUpdateStatus;
  try {
    current = normalizeDesktopUpdateStatus(peekPublishedUpdateStatus() ?? (await getDesktopUpdateStatus()));
  } catch {
    current = normalizeDesktopUpdateStatus(null);
  }
  publish({ ...current, state: 'checking', error_message: null });
  try {
    const answer = await invokeDesktopCommand<DesktopUpdateStatus>('desktop_check_for_updates', { interactive: false });
    // Without a command channel no check ran: the status stays as it was.
    if (answer == null) return publish(current);
    return publish(normalizeDesktopUpdateStatus(answer, current.preferences));
  } catch (error) {
    return publish({
      ...current,
      state: 'error',
      error_message: error instanceof Error ? error.message : CHECK_FAILED_FALLBACK,
    });
  }
}

// Never rejects: the native side shows its own alert when an install fails.
export async function installDesktopUpdateAndRestart(): Promise<DesktopUpdateStatus | null> {
  try {
    const answer = await invokeDesktopCommand<DesktopUpdateStatus>('desktop_install_and_relaunch_update');
    if (answer == null) return null;
    return publish(normalizeDesktopUpdateStatus(answer));
  } catch {
    return null;
  }
}
