import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  DESKTOP_FALLBACK_UPDATE_STATUS,
  normalizeDesktopUpdateStatus,
  peekDesktopUpdateStatus,
  publishDesktopUpdateStatus,
  subscribeDesktopUpdateStatus,
  type DesktopUpdateStatus,
} from '../desktopRuntime';
import {
  checkDesktopUpdates,
  getDesktopUpdateStatus,
  installDesktopUpdateAndRestart,
  setDesktopUpdatePreferences,
} from '.';
import { FakeDesktop } from '../../test/fakeDesktop';

const base: DesktopUpdateStatus = {
  ...DESKTOP_FALLBACK_UPDATE_STATUS,
  current_version: '1.0.0',
  current_build: 136,
  preferences: { auto_download: false, channel: 'beta' },
};

const unsubscribes: (() => void)[] = [];
function record(): string[] {
  const seen: string[] = [];
  unsubscribes.push(subscribeDesktopUpdateStatus((status) => seen.push(status.state)));
  return seen;
}

beforeEach(() => publishDesktopUpdateStatus(base));
afterEach(() => unsubscribes.splice(0).forEach((unsubscribe) => unsubscribe()));

describe('normalizeDesktopUpdateStatus', () => {
  it.each<{ name: string; status: Partial<DesktopUpdateStatus> | null; prefs?: { auto_download: boolean; channel: string }; expected: Partial<DesktopUpdateStatus> }>([
    { name: 'no status gives the published one', status: null, expected: { state: 'idle', current_build: 136, preferences: { auto_download: false, channel: 'beta' } } },
    {
      name: 'no status with preferences replaces them',
      status: null,
      prefs: { auto_download: true, channel: 'stable' },
      expected: { current_build: 136, preferences: { auto_download: true, channel: 'stable' } },
    },
    {
      name: 'an unknown channel becomes stable',
      status: { state: 'up_to_date', preferences: { auto_download: true, channel: 'nightly' } },
      expected: { state: 'up_to_date', preferences: { auto_download: true, channel: 'stable' } },
    },
    { name: 'beta is kept', status: { state: 'idle', preferences: { auto_download: true, channel: 'beta' } }, expected: { preferences: { auto_download: true, channel: 'beta' } } },
    { name: 'staging is kept', status: { state: 'idle', preferences: { auto_download: true, channel: 'staging' } }, expected: { preferences: { auto_download: true, channel: 'staging' } } },
    {
      name: 'top-level auto_download false without preferences',
      status: { state: 'available', auto_download: false },
      prefs: { auto_download: true, channel: 'stable' },
      expected: { state: 'available', preferences: { auto_download: false, channel: 'stable' } },
    },
    {
      name: 'given preferences fill what the status lacks',
      status: { state: 'ready' },
      prefs: { auto_download: true, channel: 'staging' },
      expected: { state: 'ready', current_build: 136, preferences: { auto_download: true, channel: 'staging' } },
    },
    {
      name: 'the base fills the rest',
      status: { state: 'ready', available_version: '1.1.0' },
      expected: { state: 'ready', available_version: '1.1.0', current_version: '1.0.0', preferences: { auto_download: false, channel: 'beta' } },
    },
  ])('$name', ({ status, prefs, expected }) => {
    expect(normalizeDesktopUpdateStatus(status, prefs)).toMatchObject(expected);
  });

  it('uses the built-in status when nothing was published yet (fallback values)', () => {
    expect(DESKTOP_FALLBACK_UPDATE_STATUS).toEqual({
      current_version: '0.1.0',
      available_version: null,
      state: 'idle',
      release_notes: null,
      mandatory_upgrade: false,
      last_checked_at: null,
      error_message: null,
      preferences: { auto_download: true, channel: 'stable' },
    });
  });
});

describe('update wrappers', () => {
  it('peek answers the published status only inside the shell', () => {
    expect(peekDesktopUpdateStatus()).toBeNull();
    new FakeDesktop().install();
    expect(peekDesktopUpdateStatus()).toMatchObject({ current_build: 136 });
  });

  it('checkDesktopUpdates publishes "checking" before the command and then exactly one status', async () => {
    let stateDuringCheck: string | undefined;
    const desktop = new FakeDesktop()
      .on('desktop_check_for_updates', () => {
        stateDuringCheck = peekDesktopUpdateStatus()?.state;
        return { state: 'available', available_version: '1.1.0', preferences: { auto_download: true, channel: 'x' } };
      })
      .install();
    const seen = record();
    const answer = await checkDesktopUpdates();
    expect(stateDuringCheck).toBe('checking');
    expect(seen).toEqual(['checking', 'available']);
    expect(answer).toMatchObject({ state: 'available', preferences: { auto_download: true, channel: 'stable' } });
    expect(desktop.callsOf('desktop_check_for_updates')).toEqual([{ interactive: false }]);
  });

  it('a failed check becomes an error status with the native text and never rejects', async () => {
    new FakeDesktop().reject('desktop_check_for_updates', '  The update server could not be reached.  ').install();
    publishDesktopUpdateStatus({ ...base, error_message: 'old' });
    const seen = record();
    const answer = await checkDesktopUpdates();
    expect(seen).toEqual(['checking', 'error']);
    expect(answer).toMatchObject({
      state: 'error',
      error_message: 'The update server could not be reached.',
      current_build: 136,
    });
  });

  it('checking without a command channel keeps the status it had', async () => {
    const seen = record();
    const answer = await checkDesktopUpdates();
    expect(seen).toEqual(['checking', 'idle']);
    expect(answer.state).toBe('idle');
  });

  it('getDesktopUpdateStatus and setDesktopUpdatePreferences publish their answers', async () => {
    const desktop = new FakeDesktop()
      .on('desktop_get_update_status', { state: 'up_to_date', current_version: '1.0.0', current_build: 136 })
      .on('desktop_set_update_preferences', { state: 'up_to_date' })
      .install();
    expect(await getDesktopUpdateStatus()).toMatchObject({ state: 'up_to_date' });
    const saved = await setDesktopUpdatePreferences({ auto_download: true, channel: 'staging' });
    expect(saved.preferences).toEqual({ auto_download: true, channel: 'staging' });
    expect(peekDesktopUpdateStatus()).toBe(saved);
    expect(desktop.callsOf('desktop_set_update_preferences')).toEqual([{ prefs: { auto_download: true, channel: 'staging' } }]);
  });

  it('installDesktopUpdateAndRestart answers null on failure and without a channel', async () => {
    await expect(installDesktopUpdateAndRestart()).resolves.toBeNull();
    new FakeDesktop().reject('desktop_install_and_relaunch_update', 'The update could not be installed.').install();
    await expect(installDesktopUpdateAndRestart()).resolves.toBeNull();
    new FakeDesktop().on('desktop_install_and_relaunch_update', { state: 'ready' }).install();
    await expect(installDesktopUpdateAndRestart()).resolves.toMatchObject({ state: 'ready' });
  });
});
