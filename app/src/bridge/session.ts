// The page's desktop session (sign-in work fills this in).

export interface DesktopAuthSession {
  token: string;
  user_id: string;
  email: string | null;
  name: string | null;
  picture: string | null;
  expires_at_ms: number;
}

export function getDesktopAuthSession(): DesktopAuthSession | null {
  return null;
}

export function isDesktopSessionPersisted(): boolean {
  return false;
}

export async function loadDesktopAuthSession(_force = false): Promise<DesktopAuthSession | null> {
  return null;
}

export async function setDesktopAuthSession(
  session: DesktopAuthSession | null,
  _options: { silentTokenRefresh?: boolean } = {},
): Promise<DesktopAuthSession | null> {
  return session;
}
