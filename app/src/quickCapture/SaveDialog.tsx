// The save dialog: a link goes into the Library through the service.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import * as Dialog from '@radix-ui/react-dialog';
import { AUTH_CHANGED_EVENT } from '../desktopRuntime/events';
import { isSignInChangeUnderWay, whenSignInSettled } from '../bridge/signInGeneration';

export const SAVE_PATH = '/api/v2/saved/items';
export const SAVE_FAILED = 'Could not save this link. Check the address and your connection, then try again.';
// A link asked to be saved while the sign-in changed to someone else.
export const SIGN_IN_CHANGED_BEFORE_SAVE = 'The sign-in changed before the link was sent, so it was not saved.';

export type SavedItem = Record<string, unknown> & { id: string };

export interface SaveDialogProps {
  open: boolean;
  mode: 'quick-capture' | 'default';
  onSavedItem: (item: SavedItem) => void;
  onSaved: (id: string) => void;
  onClose: () => void;
  // A save failed while the dialog was closed; `url` is the link it sent.
  onLateFailure?: (url: string) => void;
  // A link was not sent, for the words given, while the dialog was closed.
  onNotSent?: (message: string) => void;
  // Where the focus goes when the dialog closes, for a dialog opened without
  // a trigger; without it the focus goes back to the trigger.
  returnFocus?: () => HTMLElement | null;
}

async function saveLink(url: string): Promise<SavedItem> {
  const response = await fetch(SAVE_PATH, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ url }),
  });
  if (!response.ok) throw new Error(SAVE_FAILED);
  const body = (await response.json().catch(() => null)) as { item?: unknown; id?: unknown } | null;
  const item = (body && typeof body.item === 'object' && body.item !== null ? body.item : body) as SavedItem | null;
  if (!item || typeof item.id !== 'string' || item.id === '') throw new Error(SAVE_FAILED);
  return item;
}

// Closing the dialog never loses a link that was not saved: it is still in
// the field when the dialog opens again. A save on its way goes on while
// the dialog is closed, and its end is told whatever it is: saved, it adds
// the link to the Library; failed, the dialog says so if it is open, and
// otherwise `onLateFailure` does (the dialog still says it when opened
// again). Until that end the link is not sent again, from any opening.
// A sign-in change empties the field and drops a save's end: the person it
// was typed for is no longer the one shown. A link asked to be saved while
// a sign-in change is under way goes once it ends, as the person the window
// then shows; when that is someone else, it is not sent, and that is said.
export function SaveDialog({
  open,
  mode,
  onSavedItem,
  onSaved,
  onClose,
  onLateFailure,
  onNotSent,
  returnFocus,
}: SaveDialogProps) {
  const [url, setUrl] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const opening = useRef(0);
  const isOpen = useRef(open);
  isOpen.current = open;
  // Moves on at every sign-in change; a save sent before one ends unseen.
  const signIn = useRef(0);
  const sending = useRef(false);

  useEffect(() => {
    const signInChanged = () => {
      signIn.current += 1;
      sending.current = false;
      setSaving(false);
      setUrl('');
      setError(null);
    };
    window.addEventListener(AUTH_CHANGED_EVENT, signInChanged);
    return () => window.removeEventListener(AUTH_CHANGED_EVENT, signInChanged);
  }, []);

  const close = () => {
    opening.current += 1;
    setError(null);
    onClose();
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = url.trim();
    if (trimmed === '' || sending.current) return;
    const sentIn = opening.current;
    const sentUnder = signIn.current;
    sending.current = true;
    setSaving(true);
    setError(null);
    if (isSignInChangeUnderWay()) {
      await whenSignInSettled();
      if (sentUnder !== signIn.current) {
        setError(SIGN_IN_CHANGED_BEFORE_SAVE);
        if (!isOpen.current) onNotSent?.(SIGN_IN_CHANGED_BEFORE_SAVE);
        return;
      }
    }
    let item: SavedItem | null = null;
    let failure: unknown = null;
    try {
      item = await saveLink(trimmed);
    } catch (caught) {
      failure = caught;
    }
    if (sentUnder !== signIn.current) return;
    sending.current = false;
    setSaving(false);
    if (item) {
      onSavedItem(item);
      onSaved(item.id);
      setUrl((typed) => (typed.trim() === trimmed ? '' : typed));
      if (sentIn === opening.current) close();
      return;
    }
    setError(failure instanceof Error ? failure.message : SAVE_FAILED);
    if (!isOpen.current) onLateFailure?.(trimmed);
  };

  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next ? undefined : close())}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog-content"
          data-testid="save-dialog"
          data-mode={mode}
          onCloseAutoFocus={(event) => {
            if (!returnFocus) return;
            event.preventDefault();
            returnFocus()?.focus();
          }}
        >
          <Dialog.Title>Save to Corvenly</Dialog.Title>
          <Dialog.Description className="muted">Paste a link to add it to your Library.</Dialog.Description>
          <form onSubmit={submit}>
            <label htmlFor="save-url">Link</label>
            <input
              id="save-url"
              type="url"
              required
              autoFocus
              value={url}
              placeholder="https://"
              onChange={(event) => setUrl(event.target.value)}
            />
            {error ? (
              <p className="error-text" role="alert">
                {error}
              </p>
            ) : null}
            <div className="dialog-actions">
              <Dialog.Close asChild>
                <button type="button" className="button button-secondary">
                  Cancel
                </button>
              </Dialog.Close>
              <button type="submit" className="button" disabled={saving || url.trim() === ''}>
                {saving ? 'Saving…' : 'Save'}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
