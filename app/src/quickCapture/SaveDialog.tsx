// The save dialog: a link goes into the Library through the service.
import { useRef, useState, type FormEvent } from 'react';
import * as Dialog from '@radix-ui/react-dialog';

export const SAVE_PATH = '/api/v2/saved/items';
export const SAVE_FAILED = 'Could not save this link. Check the address and your connection, then try again.';

export type SavedItem = Record<string, unknown> & { id: string };

export interface SaveDialogProps {
  open: boolean;
  mode: 'quick-capture' | 'default';
  onSavedItem: (item: SavedItem) => void;
  onSaved: (id: string) => void;
  onClose: () => void;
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
// the field when the dialog opens again. Each opening starts fresh, also
// while a save sent in an earlier one still waits for its answer; that
// answer, when it says the link was saved, still adds it to the Library.
export function SaveDialog({ open, mode, onSavedItem, onSaved, onClose, returnFocus }: SaveDialogProps) {
  const [url, setUrl] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const opening = useRef(0);

  const close = () => {
    opening.current += 1;
    setSaving(false);
    setError(null);
    onClose();
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = url.trim();
    if (trimmed === '' || saving) return;
    const sentIn = opening.current;
    setSaving(true);
    setError(null);
    try {
      const item = await saveLink(trimmed);
      onSavedItem(item);
      onSaved(item.id);
      setUrl((typed) => (typed.trim() === trimmed ? '' : typed));
      if (sentIn === opening.current) close();
    } catch (failure) {
      if (sentIn === opening.current) setError(failure instanceof Error ? failure.message : SAVE_FAILED);
    } finally {
      if (sentIn === opening.current) setSaving(false);
    }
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
