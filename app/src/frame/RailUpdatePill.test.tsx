import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { publishDesktopUpdateStatus, type DesktopUpdateStatus } from '../desktopRuntime';
import { RailUpdatePill, shouldShowDesktopUpdatePill } from './RailUpdatePill';
import { FakeDesktop } from '../../test/fakeDesktop';

const TEXT = 'Newer version available. Restart to update.';

function status(state: string, mandatory = false): DesktopUpdateStatus {
  return { state, mandatory_upgrade: mandatory, current_version: '1.0.0' };
}

function renderPill(expanded = true) {
  return render(<RailUpdatePill expanded={expanded} />);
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
  it('follows the published status inside the shell, with its label when the rail is expanded', async () => {
    new FakeDesktop().install();
    const { rerender } = renderPill(true);
    expect(screen.queryByTestId('rail-desktop-update-pill')).toBeNull();
    act(() => publishDesktopUpdateStatus(status('available')));
    const pill = await screen.findByRole('button', { name: TEXT });
    expect(pill).toHaveProperty('dataset.testid', 'rail-desktop-update-pill');
    expect(pill.textContent).toBe('Update ready · Restart');
    rerender(<RailUpdatePill expanded={false} />);
    expect(screen.getByTestId('rail-desktop-update-pill').textContent).toBe('');
    act(() => publishDesktopUpdateStatus(status('up_to_date')));
    expect(screen.queryByTestId('rail-desktop-update-pill')).toBeNull();
  });

  it('shows its tooltip on focus', async () => {
    new FakeDesktop().install();
    publishDesktopUpdateStatus(status('ready'));
    renderPill();
    const pill = await screen.findByTestId('rail-desktop-update-pill');
    act(() => pill.focus());
    expect((await screen.findByRole('tooltip')).textContent).toBe(TEXT);
  });

  it('is not shown in a browser', async () => {
    publishDesktopUpdateStatus(status('ready'));
    renderPill();
    await act(async () => {});
    expect(screen.queryByTestId('rail-desktop-update-pill')).toBeNull();
  });

  it('two fast clicks start one install; the pill is usable again when it settles', async () => {
    let finish!: (value: unknown) => void;
    const desktop = new FakeDesktop()
      .on('desktop_install_and_relaunch_update', () => new Promise((resolve) => (finish = resolve)))
      .install();
    publishDesktopUpdateStatus(status('ready'));
    renderPill();
    const pill = (await screen.findByTestId('rail-desktop-update-pill')) as HTMLButtonElement;
    fireEvent.click(pill);
    fireEvent.click(pill);
    await waitFor(() => expect(desktop.callsOf('desktop_install_and_relaunch_update')).toHaveLength(1));
    expect(pill.disabled).toBe(true);
    fireEvent.click(pill);
    await act(async () => finish(null));
    await waitFor(() => expect(pill.disabled).toBe(false));
    expect(desktop.callsOf('desktop_install_and_relaunch_update')).toHaveLength(1);
  });
});
