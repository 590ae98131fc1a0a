// The update-status store: the last status the native update service gave
// the page (a command answer or a pushed event), and who listens for it.

import { isDesktopRuntime } from './shell';

export interface DesktopUpdatePreferences {
  auto_download: boolean;
  channel: string;
}

export interface DesktopUpdateStatus {
  state: string;
  current_version?: string;
  current_build?: number;
  available_version?: string | null;
  release_notes?: string | null;
  mandatory_upgrade?: boolean;
  last_checked_at?: string | null;
  error_message?: string | null;
  auto_download?: boolean;
  preferences?: DesktopUpdatePreferences;
  [key: string]: unknown;
}

export const DESKTOP_FALLBACK_UPDATE_STATUS: Readonly<DesktopUpdateStatus> = Object.freeze({
  current_version: '0.1.0',
  available_version: null,
  state: 'idle',
  release_notes: null,
  mandatory_upgrade: false,
  last_checked_at: null,
  error_message: null,
  preferences: Object.freeze({ auto_download: true, channel: 'stable' }),
});

type Listener = (status: DesktopUpdateStatus) => void;

let published: DesktopUpdateStatus | null = null;
const listeners = new Set<Listener>();
// Set once the service refused this client (a 426 or its upgrade header).
// For the rest of the page's life every status published keeps the upgrade
// mandatory: a release check that failed or found nothing newer, or a pushed
// status that knows nothing of the refusal, does not make the service accept
// the client again, and lifting the block would send every request back to
// be refused.
let requiredByService = false;

export function peekDesktopUpdateStatus(): DesktopUpdateStatus | null {
  return isDesktopRuntime() ? published : null;
}

// The published status wherever the page runs (the bridge's own base).
export function peekPublishedUpdateStatus(): DesktopUpdateStatus | null {
  return published;
}

export function publishDesktopUpdateStatus(status: DesktopUpdateStatus): void {
  published = requiredByService && status.mandatory_upgrade !== true ? { ...status, mandatory_upgrade: true } : status;
  for (const listener of [...listeners]) listener(published);
}

export function noteDesktopUpgradeRequiredByService(): void {
  requiredByService = true;
}

export function subscribeDesktopUpdateStatus(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

const CHANNELS = new Set(['staging', 'beta']);

function flag(value: unknown): boolean | undefined {
  return typeof value === 'boolean' ? value : undefined;
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

// Every status the page receives goes through here: the published status
// (else the built-in one) overlaid with what arrived, with the preferences
// made whole and the channel one the page offers.
export function normalizeDesktopUpdateStatus(
  status: Partial<DesktopUpdateStatus> | null | undefined,
  preferences?: Partial<DesktopUpdatePreferences>,
): DesktopUpdateStatus {
  const base: DesktopUpdateStatus = published ?? DESKTOP_FALLBACK_UPDATE_STATUS;
  if (status == null || typeof status !== 'object') {
    return preferences ? { ...base, preferences: preferences as DesktopUpdatePreferences } : { ...base };
  }
  const own = (status.preferences ?? {}) as Partial<DesktopUpdatePreferences>;
  const autoDownload =
    flag(own.auto_download) ??
    flag(status.auto_download) ??
    flag(preferences?.auto_download) ??
    flag(base.preferences?.auto_download) ??
    true;
  const channel = text(own.channel) ?? text(preferences?.channel) ?? text(base.preferences?.channel) ?? 'stable';
  return {
    ...base,
    ...status,
    state: typeof status.state === 'string' ? status.state : base.state,
    preferences: { auto_download: autoDownload, channel: CHANNELS.has(channel) ? channel : 'stable' },
  };
}
