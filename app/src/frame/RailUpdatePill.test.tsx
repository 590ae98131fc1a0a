import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { publishDesktopUpdateStatus, type DesktopUpdateStatus } from '../desktopRuntime';
import { RailUpdatePill, shouldShowDesktopUpdatePill } from './RailUpdatePill';
import { FakeDesktop } from '../../test/fakeDesktop';

function status(state: string, mandatory = false): DesktopUpdateStatus {
  return { state, mandatory_upgrade: mandatory, current_version: '1.0.0' };
}

beforeEach(() => publishDesktopUpdateStatus(status('idle')));

describe('shouldShowDesktopUpdatePill', () => {
  it.each<[DesktopUpdateStatus | null, boolean]>([
    [null, false],
    [status('idle'), false],
    [status('checking'), false],
    [status('up_to_date'), false],
    [status('downloading'), false],
    [status('error'), false],
    [status('available'), true],
    [status('ready'), true],
    [status('idle', true), true],
    [status('error', true), true],
  ])('%j -> %s', (value, shown) => expect(shouldShowDesktopUpdatePill(value)).toBe(shown));
});

describe('RailUpdatePill', () => {
  // What it shows is its name, and says where the update stands.
  it.each<[string, DesktopUpdateStatus, string, string]>([
    ['available', status('available'), 'Update available · Restart', 'Newer version available. Restart to download and install it.'],
    ['ready', status('ready'), 'Update ready · Restart', 'Newer version available. Restart to update.'],
    ['ready and required', status('ready', true), 'Update ready · Restart', 'Newer version available. Restart to update.'],
    ['required, not yet fetched', status('idle', true), 'Update required · Restart', 'This version needs an update. Restart to update.'],
    ['required and available', status('available', true), 'Update required · Restart', 'This version needs an update. Restart to update.'],
    ['required, downloading', status('downloading', true), 'Downloading update…', 'The newer version is downloading.'],
  ])('%s', async (_, value, label, text) => {
    new FakeDesktop().install();
    publishDesktopUpdateStatus(value);
    render(<RailUpdatePill />);
    const pill = await screen.findByRole('button', { name: label });
    expect(pill).toHaveProperty('dataset.testid', 'rail-desktop-update-pill');
    expect(pill.textContent).toBe(label);
    expect(pill.hasAttribute('aria-label')).toBe(false);
    act(() => pill.focus());
    expect((await screen.findByRole('tooltip')).textContent).toBe(text);
  });

  it('follows the published status inside the shell', async () => {
    new FakeDesktop().install();
    render(<RailUpdatePill />);
    expect(screen.queryByTestId('rail-desktop-update-pill')).toBeNull();
    act(() => publishDesktopUpdateStatus(status('available')));
    await screen.findByRole('button', { name: 'Update available · Restart' });
    act(() => publishDesktopUpdateStatus(status('ready')));
    expect(screen.getByTestId('rail-desktop-update-pill').textContent).toBe('Update ready · Restart');
    act(() => publishDesktopUpdateStatus(status('up_to_date')));
    expect(screen.queryByTestId('rail-desktop-update-pill')).toBeNull();
  });

  it('is not shown in a browser', async () => {
    publishDesktopUpdateStatus(status('ready'));
    render(<RailUpdatePill />);
    await act(async () => {});
    expect(screen.queryByTestId('rail-desktop-update-pill')).toBeNull();
  });

  it('two fast clicks start one install; while it runs the pill keeps the focus, through the download', async () => {
    let finish!: (value: unknown) => void;
    const desktop = new FakeDesktop()
      .on('desktop_install_and_relaunch_update', () => new Promise((resolve) => (finish = resolve)))
      .install();
    publishDesktopUpdateStatus(status('available'));
    render(<RailUpdatePill />);
    const pill = await screen.findByTestId('rail-desktop-update-pill');
    act(() => pill.focus());
    fireEvent.click(pill);
    fireEvent.click(pill);
    await waitFor(() => expect(desktop.callsOf('desktop_install_and_relaunch_update')).toHaveLength(1));
    expect(pill.getAttribute('aria-disabled')).toBe('true');
    // The install downloads first.
    act(() => publishDesktopUpdateStatus(status('downloading')));
    expect(screen.getByTestId('rail-desktop-update-pill')).toBe(pill);
    expect(pill.textContent).toBe('Downloading update…');
    expect(document.activeElement).toBe(pill);
    fireEvent.click(pill);
    // A failed install: the status is back to what is offered.
    act(() => publishDesktopUpdateStatus(status('available')));
    await act(async () => finish(null));
    await waitFor(() => expect(pill.hasAttribute('aria-disabled')).toBe(false));
    expect(document.activeElement).toBe(pill);
    expect(desktop.callsOf('desktop_install_and_relaunch_update')).toHaveLength(1);
  });
});
