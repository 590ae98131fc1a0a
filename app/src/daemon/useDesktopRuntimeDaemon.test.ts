import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as bridge from '../bridge';
import { ALREADY_SYNCING, startDesktopRuntimeDaemon, SYNC_FAILED, UP_TO_DATE, KEYRING_WARNING } from './useDesktopRuntimeDaemon';
import { publishDesktopUpdateStatus, STORE_STATUS_EVENT } from '../desktopRuntime';
import { passState } from '../bridge/passState';
import { FakeDesktop } from '../../test/fakeDesktop';
import { emptyIntakeSummary } from '../bridge/vault';
import { useReaderTabsStore } from '../frame/readerTabs';

const result = (upserted = 0, deleted = 0, cursor: string | null = 'c2') => ({
  upserted_count: upserted,
  deleted_count: deleted,
  committed_cursor: cursor,
  requires_full_reconcile: false as const,
  vault_error: null,
  sync_error: null as string | null,
  skipped_count: 0,
});

let stop: () => void = () => {};
// The cursor each pass synced from.
const cursors = () => sync.mock.calls.map((call: unknown[]) => call[0]);
let sync: ReturnType<typeof vi.spyOn>;
let intake: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  new FakeDesktop().on('desktop_get_status', { sync_cursor: 'c1', vault: { enabled: false } }).install();
  vi.spyOn(bridge, 'isDesktopSessionPersisted').mockReturnValue(true);
  sync = vi.spyOn(bridge, 'syncDesktopChangesNow').mockResolvedValue(result());
  intake = vi.spyOn(bridge, 'ingestDesktopWatchedFolder').mockResolvedValue(emptyIntakeSummary());
});
afterEach(() => {
  stop();
  vi.useRealTimers();
  useReaderTabsStore.setState({ tabs: [] });
});

describe('runtime daemon', () => {
  it('first pass after 1.5 s from the stored cursor, then every 90 s from the committed one', async () => {
    const showBanner = vi.fn();
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner });
    await vi.advanceTimersByTimeAsync(1499);
    expect(sync).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(cursors()).toEqual(['c1']);
    expect(intake).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(90000);
    expect(cursors()).toEqual(['c1', 'c2']);
    expect(showBanner).not.toHaveBeenCalled(); // timer passes are silent
  });

  it('a sync-now during a pass runs nothing more and says a sync is already running', async () => {
    const showBanner = vi.fn();
    let finish: (value: ReturnType<typeof result>) => void = () => {};
    sync.mockImplementation(() => new Promise((resolve) => (finish = resolve)));
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner });
    window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
    await vi.advanceTimersByTimeAsync(0);
    window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
    await vi.advanceTimersByTimeAsync(0);
    finish(result());
    await vi.advanceTimersByTimeAsync(0);
    expect(sync).toHaveBeenCalledTimes(1);
    expect(showBanner.mock.calls).toEqual([
      [ALREADY_SYNCING, 'success'],
      [UP_TO_DATE, 'success'],
    ]);
  });

  it('a sign-in change during a pass: its cursor is not kept, no banner, and a pass for the new sign-in follows', async () => {
    const showBanner = vi.fn();
    let finish: (value: ReturnType<typeof result>) => void = () => {};
    sync.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner });
    window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
    await vi.advanceTimersByTimeAsync(0);
    window.dispatchEvent(new CustomEvent('corvenly:desktop-auth-changed', { detail: { session: null } }));
    await vi.advanceTimersByTimeAsync(0);
    finish(result(2, 0, 'cursor-of-a'));
    await vi.advanceTimersByTimeAsync(0);
    // The follow-up reads the cursor again from the store (the new sign-in's).
    expect(cursors()).toEqual(['c1', 'c1']);
    expect(intake).toHaveBeenCalledTimes(1);
    expect(showBanner).not.toHaveBeenCalled();
  });

  it('added files schedule a silent pass 1.2 s later; a failure with banner warns', async () => {
    const showBanner = vi.fn();
    intake.mockResolvedValueOnce({ ...emptyIntakeSummary(), saved: [{ file_name: 'a' }, { file_name: 'b' }] });
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner });
    sync.mockResolvedValueOnce(result(3, 1));
    window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
    await vi.advanceTimersByTimeAsync(0);
    expect(showBanner.mock.calls).toEqual([
      ['Synced 4 Library changes. Added 2 files from your watched folder.', 'success'],
    ]);
    await vi.advanceTimersByTimeAsync(1200);
    expect(sync).toHaveBeenCalledTimes(2);
    expect(showBanner).toHaveBeenCalledTimes(1);

    sync.mockRejectedValueOnce(new Error('offline'));
    window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
    await vi.advanceTimersByTimeAsync(0);
    expect(showBanner.mock.calls.at(-1)).toEqual([SYNC_FAILED, 'warning']);

    // A pass that did not bring every change is no success either: it says
    // which step failed.
    sync.mockResolvedValueOnce({ ...result(1, 0), sync_error: 'Could not update your Library on this computer. Check your connection and try again.' });
    window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
    await vi.advanceTimersByTimeAsync(0);
    expect(showBanner.mock.calls.at(-1)).toEqual([
      'Could not update your Library on this computer. Check your connection and try again.',
      'warning',
    ]);
  });

  it('a store that keeps nothing new says why on Sync now, in place of trying again in a minute', async () => {
    const notice =
      'The offline copy of your Library on this computer is read-only, so nothing new can be kept in it. What it holds still shows and can be searched. Make Corvenly\'s files writable and start Corvenly again.';
    const target = window as Window & { __CORVENLY_STORE_STATUS__?: unknown };
    const showBanner = vi.fn();
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner });
    try {
      const why = 'Could not update your Library on this computer: attempt to write a readonly database.';
      const failed = { ...result(), sync_error: why };
      target.__CORVENLY_STORE_STATUS__ = { state: 'ready', notice, writable: false };
      sync.mockResolvedValueOnce(failed);
      window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
      await vi.advanceTimersByTimeAsync(0);
      expect(showBanner.mock.calls.at(-1)).toEqual([notice, 'warning']);
      sync.mockRejectedValueOnce(new Error('offline'));
      window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
      await vi.advanceTimersByTimeAsync(0);
      expect(showBanner.mock.calls.at(-1)).toEqual([notice, 'warning']);
      // A notice about a store that still takes what is new is no reason.
      target.__CORVENLY_STORE_STATUS__ = { state: 'ready', notice };
      sync.mockResolvedValueOnce(failed);
      window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
      await vi.advanceTimersByTimeAsync(0);
      expect(showBanner.mock.calls.at(-1)).toEqual([why, 'warning']);
    } finally {
      delete target.__CORVENLY_STORE_STATUS__;
    }
  });

  it('a store set aside for a fresh one mid-run is filled from the start: the stored cursor read again, the inventory compared whole', async () => {
    const desktop = new FakeDesktop().on('desktop_get_status', { sync_cursor: 'c1', vault: { enabled: false } }).install();
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner: vi.fn() });
    await vi.advanceTimersByTimeAsync(1500);
    expect(cursors()).toEqual(['c1']);
    passState.inventoryEtag = 'inventory-of-the-damaged-store';

    // The shell tells of its store while a pass runs: the pass's cursor is
    // of the store that went.
    let finish: (value: ReturnType<typeof result>) => void = () => {};
    sync.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    await vi.advanceTimersByTimeAsync(90000);
    desktop.on('desktop_get_status', { sync_cursor: null, vault: { enabled: false } });
    const setAside = {
      state: 'ready',
      notice: 'The offline copy of your Library on this computer was damaged. Corvenly set it aside.',
    };
    window.dispatchEvent(new CustomEvent(STORE_STATUS_EVENT, { detail: setAside }));
    finish(result(0, 0, 'c3'));
    await vi.advanceTimersByTimeAsync(0);

    // The inventory's answer is forgotten before that sync compares it.
    let etagAtTheSync: string | null | undefined;
    sync.mockImplementationOnce(async () => {
      etagAtTheSync = passState.inventoryEtag;
      return result();
    });
    await vi.advanceTimersByTimeAsync(90000);
    expect(cursors()).toEqual(['c1', 'c2', null]);
    expect(etagAtTheSync).toBeNull();
    // Then on from what that pass committed, as before.
    await vi.advanceTimersByTimeAsync(90000);
    expect(cursors().at(-1)).toBe('c2');
  });

  it('the end of the wait for the store at a start forgets nothing of it', async () => {
    const target = window as Window & { __CORVENLY_STORE_STATUS__?: unknown };
    target.__CORVENLY_STORE_STATUS__ = { state: 'preparing' };
    try {
      stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner: vi.fn() });
      await vi.advanceTimersByTimeAsync(1500);
      passState.inventoryEtag = 'inventory-of-this-store';
      window.dispatchEvent(new CustomEvent(STORE_STATUS_EVENT, { detail: { state: 'ready' } }));
      await vi.advanceTimersByTimeAsync(90000);
      expect(cursors()).toEqual(['c1', 'c2']);
      expect(passState.inventoryEtag).toBe('inventory-of-this-store');
    } finally {
      delete target.__CORVENLY_STORE_STATUS__;
      passState.inventoryEtag = null;
    }
  });

  it('while the service requires an update, a pass runs no watched-folder pass', async () => {
    intake.mockRestore();
    const desktop = new FakeDesktop()
      .on('desktop_get_status', { sync_cursor: 'c1', vault: { enabled: false } })
      .on('desktop_intake_pass', emptyIntakeSummary())
      .install();
    publishDesktopUpdateStatus({ state: 'idle', mandatory_upgrade: true });
    try {
      stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner: vi.fn() });
      await vi.advanceTimersByTimeAsync(1500);
      expect(sync).toHaveBeenCalledTimes(1);
      expect(desktop.callsOf('desktop_intake_pass')).toEqual([]);
    } finally {
      publishDesktopUpdateStatus({ state: 'idle', mandatory_upgrade: false });
    }
    await vi.advanceTimersByTimeAsync(90000);
    expect(desktop.callsOf('desktop_intake_pass')).toHaveLength(1);
  });

  it('a sign-in change resets the cursor; a saved item syncs 1.2 s later; the hot key opens quick capture', async () => {
    const openQuickCapture = vi.fn();
    stop = startDesktopRuntimeDaemon({ openQuickCapture, showBanner: vi.fn() });
    await vi.advanceTimersByTimeAsync(1500);
    window.dispatchEvent(new CustomEvent('corvenly:desktop-auth-changed', { detail: { session: null } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(cursors()).toEqual(['c1', 'c1']);
    window.dispatchEvent(new CustomEvent('corvenly:item-saved', { detail: { item: null } }));
    await vi.advanceTimersByTimeAsync(1199);
    expect(sync).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(sync).toHaveBeenCalledTimes(3);
    const key = new KeyboardEvent('keydown', { ctrlKey: true, shiftKey: true, code: 'Space', cancelable: true });
    window.dispatchEvent(key);
    window.dispatchEvent(new CustomEvent('corvenly:quick-capture'));
    expect(openQuickCapture).toHaveBeenCalledTimes(2);
    expect(key.defaultPrevented).toBe(true);
  });

  it('warns in the keyring\'s name when it did not keep the session, and takes the warning back once it did after all', async () => {
    const showBanner = vi.fn();
    const takeBackBanner = vi.fn();
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner, takeBackBanner });
    window.dispatchEvent(new CustomEvent('corvenly:desktop-session-persistence', { detail: { persisted: false } }));
    expect(showBanner.mock.calls).toEqual([[KEYRING_WARNING, 'warning']]);
    expect(KEYRING_WARNING).toMatch(/keyring/);
    expect(KEYRING_WARNING).not.toMatch(/Keychain|macOS/);
    expect(takeBackBanner).not.toHaveBeenCalled();
    window.dispatchEvent(new CustomEvent('corvenly:desktop-session-persistence', { detail: { persisted: true } }));
    expect(takeBackBanner.mock.calls).toEqual([[KEYRING_WARNING]]);
    expect(showBanner).toHaveBeenCalledTimes(1);
  });

  // The stored cursor's read fails: the pass still syncs (by comparing the
  // whole Library, the stored cursor left as it is), says which step
  // failed, and the next pass reads the cursor again.
  it.each([
    ['fails', (desktop: FakeDesktop) => desktop.reject('desktop_get_status', 'database is locked'), 'database is locked', 0],
    ['never answers', (desktop: FakeDesktop) => desktop.on('desktop_get_status', () => new Promise(() => {})), 'Corvenly on this computer did not answer in time', 20_000],
  ])('a status read that %s still syncs, and the next pass reads the cursor again', async (_name, fault, why, waitMs) => {
    const desktop = new FakeDesktop().install();
    fault(desktop);
    const showBanner = vi.fn();
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner });
    window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
    await vi.advanceTimersByTimeAsync(waitMs);
    await vi.waitFor(() => expect(sync).toHaveBeenCalledTimes(1));
    expect(sync.mock.calls[0]).toEqual([null, expect.objectContaining({ cursorUnknown: true })]);
    await vi.waitFor(() =>
      expect(showBanner.mock.calls.at(-1)).toEqual([`Could not read where your Library's sync left off: ${why}.`, 'warning']),
    );
    desktop.on('desktop_get_status', { sync_cursor: 'c1', vault: { enabled: false } });
    await vi.advanceTimersByTimeAsync(90000);
    expect(sync.mock.calls[1]).toEqual(['c1', expect.objectContaining({ cursorUnknown: false })]);
  });

  it("a status read that answers after a sign-in change leaves no cursor of the person before", async () => {
    let cursor = 'c-alice';
    const desktop = new FakeDesktop().on('desktop_get_status', () => ({ sync_cursor: cursor, vault: { enabled: false } })).install();
    const release = desktop.hold('desktop_get_status');
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner: vi.fn() });
    await vi.advanceTimersByTimeAsync(1500);
    expect(desktop.callsOf('desktop_get_status')).toHaveLength(1);
    // Alice signs out and Bob signs in while her pass reads the cursor.
    await bridge.logoutDesktopSession().catch(() => undefined);
    window.dispatchEvent(new CustomEvent('corvenly:desktop-auth-changed', { detail: { session: null } }));
    cursor = 'c-bob';
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(cursors()).toEqual(['c-bob']);
  });

  it('stop removes the listeners and the timers', async () => {
    const openQuickCapture = vi.fn();
    const remove = vi.spyOn(window, 'removeEventListener');
    startDesktopRuntimeDaemon({ openQuickCapture, showBanner: vi.fn() })();
    expect(remove.mock.calls.map((c) => c[0]).sort()).toEqual(
      [
        'corvenly:desktop-auth-changed',
        'corvenly:desktop-session-persistence',
        'corvenly:item-saved',
        'corvenly:quick-capture',
        'corvenly:sync-now',
        'corvenly:store-status',
        'keydown',
      ].sort(),
    );
    window.dispatchEvent(new CustomEvent('corvenly:quick-capture'));
    window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
    await vi.advanceTimersByTimeAsync(200000);
    expect(openQuickCapture).not.toHaveBeenCalled();
    expect(sync).not.toHaveBeenCalled();
  });

  it('warms Library reader tabs once each, skipping research tabs', async () => {
    const read = vi.spyOn(bridge, 'desktopGetItem').mockResolvedValue({ id: 'x' });
    useReaderTabsStore.setState({
      tabs: [
        { id: 'a', kind: 'library' },
        { id: 'research:q', kind: 'library' },
        { id: null, kind: 'library' },
        { id: 'o', kind: 'other' },
      ],
    });
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner: vi.fn() });
    await vi.advanceTimersByTimeAsync(0);
    useReaderTabsStore.getState().openTab({ id: 'b', kind: 'library' });
    await vi.advanceTimersByTimeAsync(1500); // the pass warms again: nothing new
    expect(read.mock.calls.map((c) => c[0])).toEqual(['a', 'b']);
  });

  it('outside the shell does nothing', async () => {
    delete (window as unknown as Record<string, unknown>).__CORVENLY_IPC__;
    delete (window as unknown as Record<string, unknown>).corvenlyDesktop;
    stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner: vi.fn() });
    await vi.advanceTimersByTimeAsync(100000);
    expect(sync).not.toHaveBeenCalled();
  });
});
