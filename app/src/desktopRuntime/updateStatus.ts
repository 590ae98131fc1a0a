// The update-status store (update work fills this in).

export interface DesktopUpdateStatus {
  state: string;
  current_version?: string;
  current_build?: number;
  available_version?: string | null;
  release_notes?: string | null;
  mandatory_upgrade?: boolean;
  last_checked_at?: string | null;
  error_message?: string | null;
  preferences?: { auto_download: boolean; channel: string };
  [key: string]: unknown;
}

export function peekDesktopUpdateStatus(): DesktopUpdateStatus | null {
  return null;
}

export function publishDesktopUpdateStatus(_status: DesktopUpdateStatus): void {}

export function subscribeDesktopUpdateStatus(_listener: (status: DesktopUpdateStatus) => void): () => void {
  return () => {};
}
