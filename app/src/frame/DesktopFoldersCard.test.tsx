import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { DesktopFoldersCard } from './DesktopFoldersCard';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json } from '../../test/fakeApi';
import { AUTH_CHANGED_EVENT, publishDesktopUpdateStatus, STORE_STATUS_EVENT } from '../desktopRuntime';
import { INTAKE_NEEDS_UPDATE } from '../bridge/vault';
import type { VaultConfig } from '../bridge';
import { ALREADY_SYNCING, startDesktopRuntimeDaemon } from '../daemon/useDesktopRuntimeDaemon';

function shell(vault: VaultConfig = { enabled: false, vault_root_path: '/home/p/Corvenly', watched_intake_path: null }) {
  let stored = vault;
  return new FakeDesktop()
    .on('desktop_get_status', () => ({ vault: stored, sync_cursor: 'c1', local_item_count: 12, intake: null }))
    .on('desktop_set_vault_config', (args) => (stored = args.config as VaultConfig))
    .on('desktop_list_kept_item_ids', ['a', 'b'])
    .on('desktop_vault_tracked_item_ids', [])
    .on('desktop_vault_write', (args) => ({
      written: (args.documents as unknown[]).length,
      unchanged: 0,
      left_edited: [],
      left_existing: [],
      errors: [],
    }))
    .install();
}

describe('DesktopFoldersCard', () => {
  it('renders nothing in a browser', () => {
    const { container } = render(<DesktopFoldersCard showBanner={vi.fn()} />);
    expect(container.innerHTML).toBe('');
  });

  it('turning the copy on with a folder saves and exports; saving again only says so', async () => {
    const desktop = shell();
    const api = new FakeApi()
      .on('POST', '/api/v2/changes/portable', (r) => json({ documents: JSON.parse(r.body!).item_ids.map((id: string) => ({ item_id: id })), skipped: [] }))
      .install();
    const showBanner = vi.fn();
    try {
      render(<DesktopFoldersCard showBanner={showBanner} />);
      expect(await screen.findByText('12 items on this computer · Up to date')).toBeTruthy();
      await userEvent.click(screen.getByRole('switch', { name: 'Keep the Markdown copy up to date' }));
      await waitFor(() => expect(showBanner).toHaveBeenCalledWith('Wrote 2 files.', 'success'));
      expect(desktop.callsOf('desktop_set_vault_config')[0]).toEqual({
        config: { enabled: true, vault_root_path: '/home/p/Corvenly', watched_intake_path: null },
        userId: null,
      });
      await userEvent.click(screen.getByRole('button', { name: 'Save folders' }));
      await waitFor(() => expect(showBanner).toHaveBeenLastCalledWith('Folders saved', 'success'));
      expect(api.requestsTo('/api/v2/changes/portable')).toHaveLength(1);
    } finally {
      api.uninstall();
    }
  });

  it('a failed save puts the switch back and shows the native text', async () => {
    shell().reject('desktop_set_vault_config', 'Choose a Markdown folder that is not inside the watched folder.');
    const showBanner = vi.fn();
    render(<DesktopFoldersCard showBanner={showBanner} />);
    const toggle = await screen.findByRole('switch');
    await userEvent.click(toggle);
    await waitFor(() =>
      expect(showBanner).toHaveBeenCalledWith('Choose a Markdown folder that is not inside the watched folder.', 'error'),
    );
    expect(toggle.getAttribute('aria-checked')).toBe('false');
  });

  it('while one action runs the pressed button keeps the focus, and every action waits', async () => {
    const desktop = shell({ enabled: true, vault_root_path: '/home/p/Corvenly', watched_intake_path: '/home/p/Inbox' });
    const release = desktop.hold('desktop_set_vault_config');
    const showBanner = vi.fn();
    render(<DesktopFoldersCard showBanner={showBanner} />);
    const save = await screen.findByRole('button', { name: 'Save folders' });
    await userEvent.click(save);
    expect(await screen.findByRole('button', { name: 'Saving…' })).toBe(save);
    expect(document.activeElement).toBe(save);
    for (const name of ['Saving…', 'Export now', 'Check folder now', 'Sync now']) {
      const button = screen.getByRole('button', { name });
      expect(button.getAttribute('aria-disabled')).toBe('true');
      await userEvent.click(button);
    }
    await userEvent.click(screen.getByRole('switch', { name: 'Keep the Markdown copy up to date' }));
    expect(desktop.calls.map((call) => call.name).filter((name) => name !== 'desktop_get_status')).toEqual(['desktop_set_vault_config']);
    release();
    await waitFor(() => expect(showBanner).toHaveBeenCalledWith('Folders saved', 'success'));
    expect(save.hasAttribute('aria-disabled')).toBe(false);
  });

  it('choosing a watched folder fills the field and saves it', async () => {
    const desktop = shell().on('desktop_pick_folder', '/home/p/Inbox');
    render(<DesktopFoldersCard showBanner={vi.fn()} />);
    const buttons = await screen.findAllByRole('button', { name: 'Choose…' });
    await userEvent.click(buttons[1]);
    await waitFor(() => expect(desktop.callsOf('desktop_set_vault_config')).toHaveLength(1));
    expect(desktop.callsOf('desktop_pick_folder')).toEqual([{ title: 'Choose your watched folder' }]);
    expect((screen.getByLabelText('Watched folder') as HTMLInputElement).value).toBe('/home/p/Inbox');
  });

  it('while the service requires an update, "Check folder now" adds nothing and says why', async () => {
    const desktop = shell({ enabled: false, vault_root_path: null, watched_intake_path: '/home/p/Inbox' }).on(
      'desktop_intake_pass',
      { busy: false, saved: [], skipped: [], failed: [], blocked: [], waiting: 0, error: null },
    );
    publishDesktopUpdateStatus({ state: 'idle', mandatory_upgrade: true });
    const showBanner = vi.fn();
    try {
      render(<DesktopFoldersCard showBanner={showBanner} />);
      await userEvent.click(await screen.findByRole('button', { name: 'Check folder now' }));
      await waitFor(() => expect(showBanner).toHaveBeenCalledWith(INTAKE_NEEDS_UPDATE, 'warning'));
      expect(desktop.callsOf('desktop_intake_pass')).toEqual([]);
    } finally {
      publishDesktopUpdateStatus({ state: 'idle', mandatory_upgrade: false });
    }
  });

  it("one pass at a time, whichever button starts it: the card's Sync now waits for the daemon's pass, the menu's starts none beside the card's", async () => {
    vi.useFakeTimers();
    const desktop = shell({ enabled: false, vault_root_path: null, watched_intake_path: '/home/p/Inbox' })
      .on('desktop_apply_changes_and_hydrate', { upserted_count: 1, deleted_count: 0, committed_cursor: 'c2' })
      .on('desktop_get_mirror_fingerprints', [])
      .on('desktop_intake_pass', { busy: false, saved: [], skipped: [], failed: [], blocked: [], waiting: 0, error: null });
    const api = new FakeApi()
      .on('GET', '/api/v2/changes', json({ events: [], cursor: 'c2' }))
      .on('GET', '/api/v2/changes/inventory', new Response(null, { status: 304 }))
      .install();
    const showBanner = vi.fn();
    // Generous: the fake clock moves on only as the checks run.
    const until = (check: () => unknown) => vi.waitFor(check, { timeout: 10000 });
    const stop = startDesktopRuntimeDaemon({ openQuickCapture: vi.fn(), showBanner });
    try {
      render(<DesktopFoldersCard showBanner={showBanner} />);
      await until(() => screen.getByRole('button', { name: 'Sync now' }));
      // The daemon's first timer pass, done; the next is 90 s away.
      await vi.advanceTimersByTimeAsync(1500);
      await until(() => expect(desktop.callsOf('desktop_intake_pass')).toHaveLength(1));
      const before = api.requestsTo('/api/v2/changes').length;
      const feedReads = () => api.requestsTo('/api/v2/changes').length - before;

      // The status-bar menu's Sync now: the daemon's pass, held at the feed.
      const feed = api.hold('GET', '/api/v2/changes');
      window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
      await until(() => expect(feedReads()).toBe(1));
      // The card's waits for it rather than running beside it.
      fireEvent.click(screen.getByRole('button', { name: 'Sync now' }));
      await vi.advanceTimersByTimeAsync(1000);
      expect(screen.getByRole('button', { name: 'Syncing…' })).toBeDefined();
      expect(feedReads()).toBe(1);
      feed();
      await until(() => expect(showBanner).toHaveBeenLastCalledWith('Synced 1 Library change.', 'success'));
      expect(feedReads()).toBe(2);

      // While the card checks the watched folder, the menu's Sync now starts nothing.
      const intake = desktop.hold('desktop_intake_pass');
      fireEvent.click(screen.getByRole('button', { name: 'Check folder now' }));
      await until(() => expect(desktop.callsOf('desktop_intake_pass')).toHaveLength(3));
      window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
      await until(() => expect(showBanner).toHaveBeenLastCalledWith(ALREADY_SYNCING, 'success'));
      expect(feedReads()).toBe(2);
      intake();
      await until(() => expect(showBanner).toHaveBeenLastCalledWith('No new files in your watched folder.', 'success'));
    } finally {
      stop();
      api.uninstall();
      vi.useRealTimers();
    }
  });

  it("Sync now goes from where the store's sync left off for who is signed in: read again after a sign-in change and after the store is told anew", async () => {
    let storedCursor = 'c1';
    new FakeDesktop()
      .on('desktop_get_status', () => ({
        vault: { enabled: false, vault_root_path: null, watched_intake_path: null },
        sync_cursor: storedCursor,
        local_item_count: 0,
        intake: null,
      }))
      .on('desktop_apply_changes_and_hydrate', { upserted_count: 0, deleted_count: 0, committed_cursor: null })
      .on('desktop_get_mirror_fingerprints', [])
      .install();
    const api = new FakeApi()
      .on('GET', '/api/v2/changes', (request) => json({ events: [], cursor: new URL(request.url, 'http://page.invalid').searchParams.get('cursor') }))
      .on('GET', '/api/v2/changes/inventory', new Response(null, { status: 304 }))
      .install();
    const sentFrom = () => api.requestsTo('/api/v2/changes').map((request) => new URL(request.url, 'http://page.invalid').searchParams.get('cursor'));
    const showBanner = vi.fn();
    const syncNow = async () => {
      const before = showBanner.mock.calls.length;
      await userEvent.click(screen.getByRole('button', { name: 'Sync now' }));
      await waitFor(() => expect(showBanner.mock.calls.length).toBeGreaterThan(before));
    };
    try {
      render(<DesktopFoldersCard showBanner={showBanner} />);
      await screen.findByRole('button', { name: 'Sync now' });
      await syncNow();
      storedCursor = 'c7';
      act(() => window.dispatchEvent(new CustomEvent(STORE_STATUS_EVENT, { detail: { state: 'ready' } })));
      await syncNow();
      storedCursor = 'c9';
      act(() => window.dispatchEvent(new CustomEvent(AUTH_CHANGED_EVENT, { detail: { session: null, reason: 'logout' } })));
      await screen.findByRole('button', { name: 'Sync now' });
      await syncNow();
      expect(sentFrom()).toEqual(['c1', 'c7', 'c9']);
    } finally {
      api.uninstall();
    }
  });
});
