// The signed-in account menu: who is signed in, and sign-out after the
// "Sign out?" confirmation.
import { useRef } from 'react';
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import * as AlertDialog from '@radix-ui/react-alert-dialog';
import RailTip from './RailTip';

export const SIGN_OUT_TITLE = 'Sign out?';
export const SIGN_OUT_MESSAGE =
  'Signing out removes the copy of your Library kept on this computer. It downloads again when you sign back in.';

export interface SignedInMenuProps {
  who: string;
  email: string | null;
  signingOut: boolean;
  confirming: boolean;
  setConfirming: (open: boolean) => void;
  onSignOut: () => void;
  // The rail is collapsed: the button shows only the initial, and a tooltip
  // gives the name.
  collapsed: boolean;
}

export default function SignedInMenu({
  who,
  email,
  signingOut,
  confirming,
  setConfirming,
  onSignOut,
  collapsed,
}: SignedInMenuProps) {
  const trigger = useRef<HTMLButtonElement>(null);
  return (
    <>
      {/* Not modal: the rest of the page stays in the accessibility tree
          while the menu is open, as its buttons stay focusable. */}
      <DropdownMenu.Root modal={false}>
        <RailTip text={who} shown={collapsed}>
          <DropdownMenu.Trigger asChild>
            {/* Named by its visible text; the avatar's initial is decoration. */}
            <button type="button" className="account-trigger" data-testid="account-menu-trigger" ref={trigger}>
              <span className="account-avatar" aria-hidden="true">
                {who.slice(0, 1).toUpperCase()}
              </span>
              <span className="account-name">{who}</span>
            </button>
          </DropdownMenu.Trigger>
        </RailTip>
        {/* In the rail, so the open menu is inside the page's landmarks. */}
        <DropdownMenu.Content className="menu" side="right" align="end" sideOffset={6}>
          <DropdownMenu.Label className="menu-label">
            <span>
              Signed in as <strong>{who}</strong>
            </span>
            {email && email !== who ? <span className="muted">{email}</span> : null}
          </DropdownMenu.Label>
          <DropdownMenu.Separator className="menu-separator" />
          <DropdownMenu.Item className="menu-item" disabled={signingOut} onSelect={() => setConfirming(true)}>
            Sign out
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Root>
      <AlertDialog.Root open={confirming} onOpenChange={setConfirming}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="dialog-overlay" />
          <AlertDialog.Content
            className="dialog-content"
            onCloseAutoFocus={(event) => {
              // The menu item that opened the dialog is gone: back to the
              // account button (after a sign-out the frame moves on to
              // "Sign in").
              event.preventDefault();
              trigger.current?.focus();
            }}
          >
            <AlertDialog.Title className="dialog-title">{SIGN_OUT_TITLE}</AlertDialog.Title>
            <AlertDialog.Description className="dialog-description">{SIGN_OUT_MESSAGE}</AlertDialog.Description>
            <div className="dialog-actions">
              <AlertDialog.Cancel className="button button-secondary">Cancel</AlertDialog.Cancel>
              <AlertDialog.Action className="button" onClick={onSignOut}>
                Sign out
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </>
  );
}
