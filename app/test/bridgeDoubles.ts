// Stand-ins for the bridge's session and update-status seams, for tests of
// the modules that only use them. Mount them with vi.mock, spreading the
// real module first so its other exports stay:
//   vi.mock('./session', async (real) => ({ ...(await real()), ...(await import('../../test/bridgeDoubles')).sessionDouble }));
import type { DesktopAuthSession } from '../src/bridge/session';
import type { DesktopUpdateStatus } from '../src/desktopRuntime/updateStatus';

export type HeldSession = DesktopAuthSession & { expires_at?: number };

export const held: {
  session: HeldSession | null;
  updateStatus: DesktopUpdateStatus | null;
  loads: number;
  stored: { session: HeldSession; options: { silentTokenRefresh?: boolean } }[];
  updateChecks: number;
} = { session: null, updateStatus: null, loads: 0, stored: [], updateChecks: 0 };

export function resetDoubles(): void {
  held.session = null;
  held.updateStatus = null;
  held.loads = 0;
  held.stored = [];
  held.updateChecks = 0;
}

// A session for `userId` that expires `seconds` from now.
export function sessionFor(userId: string, token: string, seconds = 86400): HeldSession {
  const expiresAt = Math.floor(Date.now() / 1000) + seconds;
  return { token, user_id: userId, email: null, name: null, picture: null, expires_at: expiresAt, expires_at_ms: expiresAt * 1000 };
}

export const sessionDouble = {
  getDesktopAuthSession: () => held.session,
  desktopRequestToken: () => held.session?.token ?? null,
  loadDesktopAuthSession: async () => {
    held.loads += 1;
    return held.session;
  },
  sessionForRequest: async () => {
    held.loads += 1;
    return held.session;
  },
  setDesktopAuthSession: async (session: HeldSession, options: { silentTokenRefresh?: boolean } = {}) => {
    held.stored.push({ session, options });
    held.session = session;
    return session;
  },
};

export const updateStatusDouble = {
  peekDesktopUpdateStatus: () => held.updateStatus,
  publishDesktopUpdateStatus: (status: DesktopUpdateStatus) => {
    held.updateStatus = status;
  },
};

export const updatesDouble = {
  getDesktopUpdateStatus: async () => held.updateStatus,
  checkDesktopUpdates: async () => {
    held.updateChecks += 1;
    return held.updateStatus;
  },
};

export const listenersDouble = {
  installDesktopBridgeListeners: () => undefined,
};
