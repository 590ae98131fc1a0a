// The account menu: who is signed in, sign-in and sign-up, sign-out.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { AUTH_CHANGED_EVENT, AUTH_ERROR_EVENT, isDesktopRuntime, isUnfinishedSignOut } from '../desktopRuntime';
import { showBanner } from './banner';
import { useFrameStore } from './frameStore';

// The menu and the sign-out dialog load once someone is signed in, which
// inside the shell is known only after the bridge has loaded anyway.
const SignedInMenu = lazy(() => import('./SignedInMenu'));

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

// Without its closing full stops: it stands in parentheses.
function reasonOf(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return text.trim().replace(/\.+$/, '');
}

// A sign-out that went ahead but for a keyring delete that may land yet:
// the shell says, in a sentence of its own, that it finishes at the next
// start, and the person is not told they are still signed in.
export function signOutFailedText(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (isUnfinishedSignOut(error)) return text.trim();
  const reason = reasonOf(error);
  return reason ? `Could not sign out (${reason}). You are still signed in.` : 'Could not sign out. You are still signed in.';
}

export function signInFailedText(error: unknown): string {
  const reason = reasonOf(error);
  return reason ? `Sign-in did not complete (${reason}). Try again.` : 'Sign-in did not complete. Try again.';
}

// A sign-in that fails is told at once, also when the callback that ended it
// came with the start of the program, before the frame first rendered.
if (typeof window !== 'undefined') {
  window.addEventListener(AUTH_ERROR_EVENT, (event) => {
    showBanner(signInFailedText((event as CustomEvent<{ error?: unknown }>).detail?.error), 'error');
  });
}

export function AccountMenu() {
  const desktop = isDesktopRuntime();
  const [person, setPerson] = useState<SignedInPerson | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const running = useRef(false);
  // The sign-in the "Sign out?" confirmation was opened under: its Sign out
  // signs out nobody else.
  const bridgeRef = useRef<typeof import('../bridge') | null>(null);
  const confirmedUnder = useRef<import('../bridge').SignInTicket | undefined>(undefined);
  const confirm = (open: boolean) => {
    confirmedUnder.current = open ? bridgeRef.current?.signInTicket() : undefined;
    setConfirming(open);
  };
  const collapsed = useFrameStore((state) => !state.railExpanded);
  const signIn = useRef<HTMLAnchorElement>(null);
  // After a confirmed sign-out the account button is gone; the focus that
  // was on it goes to "Sign in".
  const focusSignIn = useRef(false);

  useEffect(() => {
    if (person || !focusSignIn.current) return;
    focusSignIn.current = false;
    const focused = document.activeElement;
    if (!focused || focused === document.body) signIn.current?.focus();
  }, [person]);

  useEffect(() => {
    if (!desktop) return;
    let live = true;
    let changed = false;
    const onChanged = (event: Event) => {
      changed = true;
      // What was confirmed was for the person signed in before.
      confirmedUnder.current = undefined;
      setConfirming(false);
      setPerson(personOf((event as CustomEvent<{ session?: unknown }>).detail?.session));
    };
    window.addEventListener(AUTH_CHANGED_EVENT, onChanged);
    import('../bridge')
      .then((bridge) => {
        bridgeRef.current = bridge;
        return bridge.loadDesktopAuthSession();
      })
      .then((session) => {
        if (live && !changed) setPerson(personOf(session));
      })
      .catch(() => {
        // Signed out until the store answers.
      });
    return () => {
      live = false;
      window.removeEventListener(AUTH_CHANGED_EVENT, onChanged);
    };
  }, [desktop]);

  const signOut = async () => {
    if (running.current) return;
    running.current = true;
    focusSignIn.current = true;
    setSigningOut(true);
    const under = confirmedUnder.current;
    confirmedUnder.current = undefined;
    try {
      const bridge = await import('../bridge');
      await bridge.logoutDesktopSession({ under });
    } catch (error) {
      focusSignIn.current = false;
      const bridge = bridgeRef.current;
      // Confirmed for someone no longer signed in: nothing was done.
      if (bridge && error instanceof bridge.SignInChangedError) return;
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
        <a className="account-link" href="/login" ref={signIn}>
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
      <Suspense
        fallback={
          <span className="account-trigger">
            <span className="account-avatar" aria-hidden="true">
              {who.slice(0, 1).toUpperCase()}
            </span>
            <span className="account-name">{who}</span>
          </span>
        }
      >
        <SignedInMenu
          who={who}
          email={person.email}
          signingOut={signingOut}
          confirming={confirming}
          setConfirming={confirm}
          onSignOut={() => void signOut()}
          collapsed={collapsed}
        />
      </Suspense>
    </div>
  );
}
