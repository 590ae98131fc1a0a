// The account menu: who is signed in, sign-in and sign-up, sign-out.
import { useEffect, useRef, useState } from 'react';
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import * as AlertDialog from '@radix-ui/react-alert-dialog';
import { AUTH_CHANGED_EVENT, AUTH_ERROR_EVENT, isDesktopRuntime } from '../desktopRuntime';
import { showBanner } from './banner';

export const SIGN_OUT_TITLE = 'Sign out?';
export const SIGN_OUT_MESSAGE =
  'Signing out removes the copy of your Library kept on this Mac. It downloads again when you sign back in.';

interface SignedInPerson {
  token: string;
  user_id: string;
  email: string | null;
  name: string | null;
}

function personOf(value: unknown): SignedInPerson | null {
  if (value === null || typeof value !== 'object') return null;
  const session = value as Partial<SignedInPerson>;
  return typeof session.token === 'string' && session.token !== '' ? (session as SignedInPerson) : null;
}

function reasonOf(error: unknown): string {
  if (error instanceof Error) return error.message.trim();
  if (typeof error === 'string') return error.trim();
  return '';
}

export function signOutFailedText(error: unknown): string {
  const reason = reasonOf(error);
  return reason ? `Could not sign out (${reason}). You are still signed in.` : 'Could not sign out. You are still signed in.';
}

export function signInFailedText(error: unknown): string {
  const reason = reasonOf(error);
  return reason ? `Sign-in did not complete (${reason}). Try again.` : 'Sign-in did not complete. Try again.';
}

export function AccountMenu() {
  const desktop = isDesktopRuntime();
  const [person, setPerson] = useState<SignedInPerson | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const running = useRef(false);

  useEffect(() => {
    if (!desktop) return;
    let live = true;
    let changed = false;
    const onChanged = (event: Event) => {
      changed = true;
      setPerson(personOf((event as CustomEvent<{ session?: unknown }>).detail?.session));
    };
    const onError = (event: Event) => {
      showBanner(signInFailedText((event as CustomEvent<{ error?: unknown }>).detail?.error), 'error');
    };
    window.addEventListener(AUTH_CHANGED_EVENT, onChanged);
    window.addEventListener(AUTH_ERROR_EVENT, onError);
    import('../bridge')
      .then((bridge) => bridge.loadDesktopAuthSession())
      .then((session) => {
        if (live && !changed) setPerson(personOf(session));
      })
      .catch(() => {
        // Signed out until the store answers.
      });
    return () => {
      live = false;
      window.removeEventListener(AUTH_CHANGED_EVENT, onChanged);
      window.removeEventListener(AUTH_ERROR_EVENT, onError);
    };
  }, [desktop]);

  const signOut = async () => {
    if (running.current) return;
    running.current = true;
    setSigningOut(true);
    try {
      const bridge = await import('../bridge');
      await bridge.logoutDesktopSession();
    } catch (error) {
      console.error('[logout] desktop sign-out failed', error);
      showBanner(signOutFailedText(error), 'error');
    } finally {
      running.current = false;
      setSigningOut(false);
    }
  };

  if (!person) {
    return (
      <div className="account-menu" data-testid="account-menu">
        <a className="account-link" href="/login">
          Sign in
        </a>
        <a className="account-link" href="/signup">
          Sign up
        </a>
      </div>
    );
  }

  const who = person.name || person.email || person.user_id;
  return (
    <div className="account-menu" data-testid="account-menu">
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <button type="button" className="account-trigger" data-testid="account-menu-trigger" aria-label={`Account: ${who}`}>
            <span className="account-avatar" aria-hidden="true">
              {who.slice(0, 1).toUpperCase()}
            </span>
            <span className="account-name">{who}</span>
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu" side="right" align="end" sideOffset={6}>
            <DropdownMenu.Label className="menu-label">
              Signed in as <strong>{who}</strong>
              {person.email && person.email !== who ? <span className="muted menu-detail">{person.email}</span> : null}
            </DropdownMenu.Label>
            <DropdownMenu.Separator className="menu-separator" />
            <DropdownMenu.Item className="menu-item" disabled={signingOut} onSelect={() => setConfirming(true)}>
              Sign out
            </DropdownMenu.Item>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
      <AlertDialog.Root open={confirming} onOpenChange={setConfirming}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="dialog-overlay" />
          <AlertDialog.Content className="dialog-content">
            <AlertDialog.Title className="dialog-title">{SIGN_OUT_TITLE}</AlertDialog.Title>
            <AlertDialog.Description className="dialog-description">{SIGN_OUT_MESSAGE}</AlertDialog.Description>
            <div className="dialog-actions">
              <AlertDialog.Cancel className="button button-secondary">Cancel</AlertDialog.Cancel>
              <AlertDialog.Action className="button" onClick={() => void signOut()}>
                Sign out
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </div>
  );
}
