// One page life: the bridge's session stays held from test to test.
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AccountMenu, signOutFailedText } from './AccountMenu';
import { BannerView } from './BannerView';
import { useBannerStore } from './banner';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json } from '../../test/fakeApi';

const alice = { token: 'tok-a', user_id: 'alice', email: 'alice@example.test', name: 'Alice', picture: null, expires_at_ms: 0 };

function renderMenu() {
  return render(
    <>
      <BannerView />
      <AccountMenu />
    </>,
  );
}

afterEach(() => act(() => useBannerStore.getState().dismiss()));

describe('AccountMenu', () => {
  it('signed out, it offers the sign-in and sign-up links', () => {
    renderMenu();
    expect(screen.getByRole('link', { name: 'Sign in' }).getAttribute('href')).toBe('/login');
    expect(screen.getByRole('link', { name: 'Sign up' }).getAttribute('href')).toBe('/signup');
  });

  it('shows who is signed in; a refused sign-out says so and keeps them signed in; then signs out', async () => {
    const user = userEvent.setup();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const api = new FakeApi().on('POST', '/api/session/logout', json({})).install();
    const desktop = new FakeDesktop()
      .on('desktop_auth_get_session', alice)
      .reject('desktop_auth_clear_session', 'Failed to delete session from macOS Keychain')
      .install();
    renderMenu();
    const trigger = await screen.findByRole('button', { name: 'Alice' });

    const signOut = async () => {
      await user.click(trigger);
      await user.click(await screen.findByRole('menuitem', { name: 'Sign out' }));
      const dialog = await screen.findByRole('alertdialog', { name: 'Sign out?' });
      expect(dialog.textContent).toContain(
        'Signing out removes the copy of your Library kept on this computer. It downloads again when you sign back in.',
      );
      await user.click(within(dialog).getByRole('button', { name: 'Sign out' }));
    };

    // Cancelled with Escape: the focus comes back to the account button.
    await user.click(trigger);
    await user.click(await screen.findByRole('menuitem', { name: 'Sign out' }));
    await screen.findByRole('alertdialog', { name: 'Sign out?' });
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(trigger));

    await signOut();
    expect((await screen.findByRole('alert')).textContent).toContain(
      'Could not sign out (Failed to delete session from macOS Keychain). You are still signed in.',
    );
    expect(error).toHaveBeenCalledWith('[logout] desktop sign-out failed', expect.any(Error));
    expect(screen.getByRole('button', { name: 'Alice' })).toBeTruthy();
    expect(api.requests).toEqual([]);

    await waitFor(() => expect(document.activeElement).toBe(trigger));

    desktop.on('desktop_auth_clear_session', null);
    await signOut();
    const signIn = await screen.findByRole('link', { name: 'Sign in' });
    await waitFor(() => expect(document.activeElement).toBe(signIn));
    expect(desktop.callsOf('desktop_auth_clear_session')).toHaveLength(2);
    expect(api.requestsTo('/api/session/logout')).toHaveLength(1);
    api.uninstall();
  });

  it('tells a refused sign-out from one that finishes at the next start', () => {
    const unfinished =
      'Could not finish signing out (Failed to delete session from macOS Keychain: secret-tool did not finish ' +
      'within 15 seconds and was stopped). It will finish the next time Corvenly starts.';
    const cases: [unknown, string][] = [
      [
        new Error('Failed to delete session from macOS Keychain: the keyring is locked.'),
        'Could not sign out (Failed to delete session from macOS Keychain: the keyring is locked). You are still signed in.',
      ],
      ['', 'Could not sign out. You are still signed in.'],
      [new Error(unfinished), unfinished],
      [unfinished, unfinished],
    ];
    for (const [error, told] of cases) expect(signOutFailedText(error)).toBe(told);
  });

  it('follows sign-in changes and reports a failed sign-in', async () => {
    new FakeDesktop().on('desktop_auth_get_session', null).install();
    renderMenu();
    await waitFor(() => expect(screen.getByRole('link', { name: 'Sign in' })).toBeTruthy());
    act(() => {
      window.dispatchEvent(
        new CustomEvent('corvenly:desktop-auth-changed', {
          detail: { session: { ...alice, name: null, email: 'b@example.test', user_id: 'bob' }, reason: 'login' },
        }),
      );
    });
    expect(screen.getByRole('button', { name: 'b@example.test' })).toBeTruthy();
    act(() => {
      window.dispatchEvent(new CustomEvent('corvenly:desktop-auth-changed', { detail: { session: null, reason: 'logout' } }));
    });
    expect(screen.getByRole('link', { name: 'Sign up' })).toBeTruthy();
    act(() => {
      window.dispatchEvent(
        new CustomEvent('corvenly:desktop-auth-error', { detail: { error: new Error('PKCE state mismatch on auth callback') } }),
      );
    });
    expect(screen.getByRole('alert').textContent).toContain(
      'Sign-in did not complete (PKCE state mismatch on auth callback). Try again.',
    );
  });
});
