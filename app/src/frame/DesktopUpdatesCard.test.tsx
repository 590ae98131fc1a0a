import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DESKTOP_FALLBACK_UPDATE_STATUS, publishDesktopUpdateStatus, type DesktopUpdateStatus } from '../desktopRuntime';
import { DesktopUpdatesCard, formatDesktopVersionLabel } from './DesktopUpdatesCard';
import { FakeDesktop } from '../../test/fakeDesktop';

const runtime = { version: '1.0.0', build_number: 136, product_name: 'Corvenly' };

function update(fields: Partial<DesktopUpdateStatus>): DesktopUpdateStatus {
  return {
    state: 'idle',
    current_version: '1.0.0',
    current_build: 136,
    preferences: { auto_download: true, channel: 'stable' },
    ...fields,
  } as DesktopUpdateStatus;
}

function shell(status: DesktopUpdateStatus) {
  return new FakeDesktop().on('desktop_get_status', runtime).on('desktop_get_update_status', status).install();
}

async function renderCard(props: { isForceVisible?: boolean } = {}) {
  const showBanner = vi.fn();
  render(<DesktopUpdatesCard showBanner={showBanner} {...props} />);
  await screen.findByRole('heading', { name: 'Application updates' });
  return showBanner;
}

beforeEach(() => publishDesktopUpdateStatus({ ...DESKTOP_FALLBACK_UPDATE_STATUS }));

describe('formatDesktopVersionLabel', () => {
  it.each<[string, number | null | undefined, string]>([
    ['v1.2.3', 140, '1.2.3 (140)'],
    ['V1.2.3', 140, '1.2.3 (140)'],
    ['1.2.3', 0, '1.2.3'],
    ['v1.2.3', undefined, '1.2.3'],
    ['1.2.3', null, '1.2.3'],
    ['vv2', 3, 'v2 (3)'],
  ])('%s, %s -> %s', (version, build, label) => expect(formatDesktopVersionLabel(version, build)).toBe(label));
});

describe('DesktopUpdatesCard', () => {
  it('renders nothing in a browser unless forced', async () => {
    const { container } = render(<DesktopUpdatesCard showBanner={vi.fn()} />);
    expect(container.innerHTML).toBe('');
    await renderCard({ isForceVisible: true });
    expect(screen.getByTestId('desktop-updates-version').textContent).toBe('0.1.0 · stable');
  });

  it('up to date: says how long ago the last check was', async () => {
    const threeHoursAgo = new Date(Date.now() - 3 * 3600_000).toISOString();
    shell(update({ state: 'up_to_date', last_checked_at: threeHoursAgo }));
    render(<DesktopUpdatesCard showBanner={vi.fn()} />);
    expect(screen.getByTestId('desktop-updates-loading')).toBeTruthy();
    await screen.findByText('Up to date');
    expect(screen.getByTestId('desktop-updates-checked').textContent).toBe(
      'Corvenly 1.0.0 (136) is the latest version · Checked 3 hours ago',
    );
    expect(screen.getByText('Signed automatic updates')).toBeTruthy();
    expect(screen.getByText('Downloads updates in the background and installs them when you quit.')).toBeTruthy();
    expect(screen.getByTestId('desktop-updates-version').textContent).toBe('1.0.0 (136) · stable');
  });

  it('other states give the time of the last check; an error message takes its place', async () => {
    shell(update({ state: 'idle', last_checked_at: '2026-03-01T09:05:00Z', preferences: { auto_download: false, channel: 'beta' } }));
    await renderCard();
    expect(screen.getByTestId('desktop-updates-checked').textContent).toMatch(/^Last checked \d\d:\d\d/);
    expect(
      screen.getByText('Checks for updates in the background. An update downloads when you restart to install it.'),
    ).toBeTruthy();
    act(() => publishDesktopUpdateStatus(update({ state: 'error', last_checked_at: '2026-03-01T09:05:00Z', error_message: 'The update server could not be reached.' })));
    expect(screen.getByText('The update server could not be reached.').className).toBe('error-text');
    expect(screen.queryByTestId('desktop-updates-checked')).toBeNull();
  });

  it('a ready update offers the restart, with its notes', async () => {
    const desktop = shell(update({ state: 'ready', available_version: '1.1.0', release_notes: 'Faster sync.' }));
    desktop.on('desktop_install_and_relaunch_update', update({ state: 'error', error_message: 'The update could not be installed.' }));
    await renderCard();
    expect(screen.getByText('A newer version is ready')).toBeTruthy();
    expect(screen.getByText('Update ready')).toBeTruthy();
    expect(screen.getByText('Restart to update, or it installs when you quit.')).toBeTruthy();
    expect(screen.getByText('Faster sync.')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Restart to update' }));
    await screen.findByText('The update could not be installed.');
    expect(desktop.callsOf('desktop_install_and_relaunch_update')).toHaveLength(1);
  });

  it('an available update explains the restart', async () => {
    shell(update({ state: 'available', release_notes: 'Notes.' }));
    await renderCard();
    expect(screen.getByText('A newer version is available')).toBeTruthy();
    expect(screen.getByText('Restart to download and install it.')).toBeTruthy();
    expect(screen.queryByText('Update ready')).toBeNull();
  });

  it('a check shows "Checking…" while it runs, keeps the focus, runs once, and shows a failure in a banner', async () => {
    let finish!: (value: unknown) => void;
    const desktop = shell(update({ state: 'idle' }));
    desktop.on('desktop_check_for_updates', () => new Promise((resolve) => (finish = resolve)));
    const showBanner = await renderCard();
    const button = screen.getByRole('button', { name: 'Check for updates' });
    await userEvent.click(button);
    expect(await screen.findByRole('button', { name: 'Checking…' })).toBe(button);
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(document.activeElement).toBe(button);
    await userEvent.click(button);
    await act(async () => finish(update({ state: 'error', error_message: 'The update server could not be reached.' })));
    await screen.findByRole('button', { name: 'Check for updates' });
    expect(button.hasAttribute('aria-disabled')).toBe(false);
    expect(desktop.callsOf('desktop_check_for_updates')).toHaveLength(1);
    expect(showBanner).toHaveBeenCalledWith('The update server could not be reached.', 'error');
  });

  it('the switch saves the preference and says so; a failure says why', async () => {
    const desktop = shell(update({ state: 'idle', preferences: { auto_download: true, channel: 'beta' } }));
    desktop.on('desktop_set_update_preferences', (args) => update({ preferences: args.prefs as DesktopUpdateStatus['preferences'] }));
    const showBanner = await renderCard();
    const toggle = screen.getByRole('switch', { name: 'Automatically download updates in the background' });
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    await userEvent.click(toggle);
    await waitFor(() => expect(toggle.getAttribute('aria-checked')).toBe('false'));
    expect(desktop.callsOf('desktop_set_update_preferences')).toEqual([{ prefs: { auto_download: false, channel: 'beta' } }]);
    expect(showBanner).toHaveBeenCalledWith('Desktop update preferences saved', 'success');

    desktop.reject('desktop_set_update_preferences', 'poisoned lock: another task failed inside');
    await userEvent.click(toggle);
    await waitFor(() => expect(showBanner).toHaveBeenCalledWith('poisoned lock: another task failed inside', 'error'));
    expect(toggle.getAttribute('aria-checked')).toBe('false');
  });

  it('a status pushed while the card loads is not replaced by the older loaded one', async () => {
    let finishRuntime!: (value: unknown) => void;
    new FakeDesktop()
      .on('desktop_get_status', () => new Promise((resolve) => (finishRuntime = resolve)))
      .on('desktop_get_update_status', update({ state: 'idle' }))
      .install();
    render(<DesktopUpdatesCard showBanner={vi.fn()} />);
    await waitFor(() => expect(finishRuntime).toBeTypeOf('function'));
    // The update status has been answered; the native service then pushes a newer one.
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      publishDesktopUpdateStatus(update({ state: 'ready', available_version: '1.1.0' }));
    });
    await act(async () => finishRuntime(runtime));
    expect(await screen.findByText('A newer version is ready')).toBeTruthy();
  });

  it('a status that cannot be loaded is reported', async () => {
    new FakeDesktop().on('desktop_get_status', runtime).reject('desktop_get_update_status', 'store is locked').install();
    const showBanner = await renderCard();
    expect(showBanner).toHaveBeenCalledWith('store is locked', 'error');
  });
});
