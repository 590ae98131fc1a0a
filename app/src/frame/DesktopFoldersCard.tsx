// Settings card "Markdown copy and watched folder".
import { useCallback, useEffect, useRef, useState } from 'react';
import { AUTH_CHANGED_EVENT, isDesktopRuntime, peekDesktopStoreStatus, subscribeDesktopStoreStatus } from '../desktopRuntime';
import type { DesktopRuntimeStatus, SignInTicket, VaultConfig } from '../bridge';
import { takeBackBanner, type ShowBanner } from './banner';
import { exportMessage, syncMessage, watchedFolderLine, watchedFolderMessage } from './folderMessages';
import { Switch } from './Switch';

type Busy = 'save' | 'export' | 'check' | 'sync' | null;
type Picker = 'root' | 'watched' | null;

export const FALLBACK_CARD_ERROR = 'Something went wrong on this computer. Try again.';

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : FALLBACK_CARD_ERROR;
}

const loadBridge = () => import('../bridge');

interface FolderFieldProps {
  id: string;
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  choosing: boolean;
  pickerOpen: boolean;
  onChoose: () => void;
}

// A folder path field with its "Choose…" button.
function FolderField({ id, label, placeholder, value, onChange, choosing, pickerOpen, onChoose }: FolderFieldProps) {
  return (
    <div className="field-row">
      <label htmlFor={id}>{label}</label>
      <input id={id} type="text" value={value} placeholder={placeholder} onChange={(event) => onChange(event.target.value)} />
      <button type="button" className="button button-secondary" aria-disabled={pickerOpen || undefined} onClick={onChoose}>
        {choosing ? 'Choosing…' : 'Choose…'}
      </button>
    </div>
  );
}

export function DesktopFoldersCard({ showBanner, isForceVisible = false }: { showBanner: ShowBanner; isForceVisible?: boolean }) {
  const visible = isForceVisible || isDesktopRuntime();
  const [status, setStatus] = useState<DesktopRuntimeStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [rootPath, setRootPath] = useState('');
  const [watchedPath, setWatchedPath] = useState('');
  const [busy, setBusy] = useState<Busy>(null);
  const [picker, setPicker] = useState<Picker>(null);
  const [exportLabel, setExportLabel] = useState<string | null>(null);
  const cursor = useRef<string | null>(null);
  const mounted = useRef(true);
  // Moves on at every sign-in change. What the card shows is the person's
  // (their count, their folders, what an action did for them): an answer
  // to a read or an action begun before a change is neither kept nor told.
  const signIn = useRef(0);

  // The card's last words: they tell of the person signed in, and go when
  // the sign-in changes.
  const told = useRef<string | null>(null);
  const tell = useCallback<ShowBanner>(
    (message, tone) => {
      told.current = message;
      showBanner(message, tone);
    },
    [showBanner],
  );
  const fail = useCallback((error: unknown) => tell(errorText(error), 'error'), [tell]);

  // What an action began under: this card's count of changes and the
  // bridge's sign-in ticket, which the action's commands carry.
  const begin = async () => {
    const bridge = await loadBridge();
    const mark = signIn.current;
    const ticket: SignInTicket = bridge.signInTicket();
    return { bridge, ticket, current: () => mounted.current && mark === signIn.current && bridge.isCurrentSignIn(ticket) };
  };

  const takeStatus = useCallback((next: DesktopRuntimeStatus) => {
    setStatus(next);
    if (cursor.current === null) cursor.current = next.sync_cursor ?? null;
  }, []);

  // Where the sync left off for the person signed in: the cursor the card
  // took from the store, or, once it was let go (a sign-in change, a store
  // told anew), the one the store holds now.
  const storedCursor = async (bridge: Awaited<ReturnType<typeof loadBridge>>, ticket: SignInTicket) => {
    if (cursor.current !== null) return cursor.current;
    const stored = (await bridge.getDesktopStatus(ticket)).sync_cursor ?? null;
    bridge.ensureSameSignIn(ticket);
    return stored;
  };

  // Answers null when the sign-in changed since `ticket` was taken.
  const reloadStatus = useCallback(async (mark: number, ticket: SignInTicket) => {
    const bridge = await loadBridge();
    const next = await bridge.getDesktopStatus(ticket);
    if (!mounted.current || mark !== signIn.current || !bridge.isCurrentSignIn(ticket)) return null;
    setStatus(next);
    return next;
  }, []);

  // The folders are shown only once read: a card filled with empty fields
  // would save them over the person's own.
  const loadFolders = useCallback(async () => {
    const mark = signIn.current;
    setLoading(true);
    setLoadError(null);
    const bridge = await loadBridge();
    const ticket = bridge.signInTicket();
    const current = () => mounted.current && mark === signIn.current && bridge.isCurrentSignIn(ticket);
    try {
      const next = await bridge.getDesktopStatus(ticket);
      if (!current()) return;
      takeStatus(next);
      setEnabled(next.vault?.enabled ?? false);
      setRootPath(next.vault?.vault_root_path ?? '');
      setWatchedPath(next.vault?.watched_intake_path ?? '');
    } catch (error) {
      if (!current()) return;
      setLoadError(errorText(error));
      fail(error);
    } finally {
      if (current()) setLoading(false);
    }
  }, [fail, takeStatus]);

  useEffect(() => {
    mounted.current = true;
    if (!visible) return undefined;
    void loadFolders();
    // Another person, or nobody: the card is read again for who is signed
    // in now, from the cursor their store holds, and what an action began
    // before ends unseen.
    const signInChanged = () => {
      signIn.current += 1;
      if (told.current !== null) takeBackBanner(told.current);
      told.current = null;
      cursor.current = null;
      setStatus(null);
      setBusy(null);
      setExportLabel(null);
      setEnabled(false);
      setRootPath('');
      setWatchedPath('');
      void loadFolders();
    };
    window.addEventListener(AUTH_CHANGED_EVENT, signInChanged);
    // A store told anew may be a fresh one (a damaged one set aside): its
    // cursor is read again before the card syncs.
    let storeReady = (peekDesktopStoreStatus()?.state ?? 'ready') === 'ready';
    const unsubscribeStore = subscribeDesktopStoreStatus((store) => {
      if (storeReady) cursor.current = null;
      storeReady = store.state === 'ready';
    });
    return () => {
      mounted.current = false;
      window.removeEventListener(AUTH_CHANGED_EVENT, signInChanged);
      unsubscribeStore();
    };
  }, [visible, loadFolders]);

  if (!visible) return null;

  const currentConfig = (overrides: Partial<VaultConfig> = {}): VaultConfig => ({
    enabled,
    vault_root_path: rootPath.trim() === '' ? null : rootPath.trim(),
    watched_intake_path: watchedPath.trim() === '' ? null : watchedPath.trim(),
    ...overrides,
  });

  const runExport = async () => {
    const { bridge, ticket, current } = await begin();
    setBusy('export');
    setExportLabel('Exporting…');
    try {
      // The Markdown folder is written by one pass at a time.
      const report = await bridge.runLibraryPassWhenFree(() =>
        bridge.exportDesktopVaultNow((done, total) => {
          if (current()) setExportLabel(`Writing ${done} of ${total}`);
        }, ticket),
      );
      if (!current()) return;
      const { message, tone } = exportMessage(report);
      tell(message, tone);
    } catch (error) {
      if (current()) fail(error);
    } finally {
      if (current()) {
        setExportLabel(null);
        setBusy(null);
      }
    }
  };

  // Saves `config`, then runs the full export when the Markdown folder is new.
  const save = async (config: VaultConfig, announce = true): Promise<'failed' | 'saved' | 'exported'> => {
    const previous = status?.vault ?? null;
    const { bridge, ticket, current } = await begin();
    setBusy('save');
    let saved: VaultConfig;
    try {
      saved = await bridge.setDesktopVaultConfig(config, ticket);
    } catch (error) {
      // A choice of someone no longer signed in: the card is theirs no more.
      if (!current()) return 'failed';
      setEnabled(previous?.enabled ?? false);
      fail(error);
      setBusy(null);
      return 'failed';
    }
    setStatus((current) => (current ? { ...current, vault: saved } : current));
    setBusy(null);
    if (bridge.vaultNeedsFullExport(previous, saved)) {
      await runExport();
      return 'exported';
    }
    if (announce) tell('Folders saved', 'success');
    return 'saved';
  };

  const onToggle = (next: boolean) => {
    setEnabled(next);
    void save(currentConfig({ enabled: next }));
  };

  const choose = async (which: 'root' | 'watched') => {
    if (picker) return;
    setPicker(which);
    try {
      const bridge = await loadBridge();
      const path = await bridge.pickDesktopFolder(
        which === 'root' ? 'Choose your Markdown folder' : 'Choose your watched folder',
      );
      setPicker(null);
      if (path) {
        if (which === 'root') setRootPath(path);
        else setWatchedPath(path);
        await save(currentConfig(which === 'root' ? { vault_root_path: path } : { watched_intake_path: path }));
      }
    } catch (error) {
      fail(error);
    } finally {
      setPicker(null);
    }
  };

  const onExport = async () => {
    const savedVault = status?.vault;
    const config = currentConfig();
    if (
      config.vault_root_path !== (savedVault?.vault_root_path ?? null) ||
      config.watched_intake_path !== (savedVault?.watched_intake_path ?? null)
    ) {
      const outcome = await save(config, false);
      // A new Markdown folder has just been exported by the save.
      if (outcome !== 'saved') return;
    }
    await runExport();
  };

  // Both run as the Library's one pass (as the export does): after the
  // daemon's, when one runs.
  const onCheck = async () => {
    setBusy('check');
    const mark = signIn.current;
    const { bridge, ticket, current } = await begin();
    try {
      await bridge.runLibraryPassWhenFree(async () => {
        bridge.ensureSameSignIn(ticket);
        await bridge.setDesktopVaultConfig(currentConfig(), ticket);
        let summary;
        try {
          summary = await bridge.ingestDesktopWatchedFolder(ticket);
        } catch (error) {
          bridge.ensureSameSignIn(ticket);
          throw new Error(bridge.failedStepText(bridge.WATCHED_FOLDER_STEP, error));
        }
        if (!current()) return;
        const { message, tone } = watchedFolderMessage(summary);
        tell(message, tone);
        if (summary.saved.length > 0) {
          try {
            const from = await storedCursor(bridge, ticket);
            const result = await bridge.syncDesktopChangesNow(from, { generation: ticket });
            if (current()) cursor.current = result.committed_cursor ?? cursor.current;
          } catch {
            // The daemon's next pass catches up.
          }
        }
      });
      if (current()) await reloadStatus(mark, ticket).catch(() => null);
    } catch (error) {
      if (current()) fail(error);
    } finally {
      if (current()) setBusy(null);
    }
  };

  const onSync = async () => {
    setBusy('sync');
    const mark = signIn.current;
    const { bridge, ticket, current } = await begin();
    try {
      const result = await bridge.runLibraryPassWhenFree(async () =>
        bridge.syncDesktopChangesNow(await storedCursor(bridge, ticket), { generation: ticket }),
      );
      if (!current()) return;
      const { message, tone } = syncMessage(
        result.upserted_count,
        result.deleted_count,
        result.vault_error,
        result.sync_error,
      );
      tell(message, tone);
      // The footer's count only; what the pass did is said above.
      const next = await reloadStatus(mark, ticket).catch(() => null);
      if (current()) cursor.current = result.committed_cursor ?? next?.sync_cursor ?? null;
    } catch (error) {
      if (current()) fail(error);
    } finally {
      if (current()) setBusy(null);
    }
  };

  // While one action runs the others wait; the buttons stay focusable, so the
  // focus stays on the one that was pressed.
  const working = busy !== null || undefined;
  const whenIdle = (action: () => Promise<unknown>) => {
    if (busy === null) void action();
  };

  const itemCount = status?.local_item_count ?? 0;
  const line = watchedFolderLine(status?.intake);

  return (
    <section className="card folders-card" aria-labelledby="folders-card-title" data-testid="desktop-folders-card">
      <h3 id="folders-card-title">Markdown copy and watched folder</h3>
      <p className="muted">
        Keep a Markdown copy of what you keep, and of your Notebooks, in a folder you choose. Files you drop into a
        watched folder are added to your Library.
      </p>
      {loading ? (
        <div className="card-placeholder" aria-hidden="true" data-testid="folders-card-loading" />
      ) : loadError !== null ? (
        <div className="try-again">
          <p className="error-text" role="alert">
            {`Could not read your folders on this computer: ${loadError.trim().replace(/\.+$/, '')}.`}
          </p>
          <button type="button" className="button button-secondary" onClick={() => void loadFolders()}>
            Try again
          </button>
        </div>
      ) : (
        <>
          <Switch
            label="Keep the Markdown copy up to date"
            checked={enabled}
            busy={busy !== null}
            onChange={(checked) => onToggle(checked)}
          />
          <p className="muted">Updates the folder as your Library changes. Files you edit there are left as they are.</p>
          <FolderField
            id="vault-root"
            label="Markdown folder"
            placeholder="~/Documents/Corvenly"
            value={rootPath}
            onChange={setRootPath}
            choosing={picker === 'root'}
            pickerOpen={picker !== null}
            onChoose={() => void choose('root')}
          />
          <FolderField
            id="vault-watched"
            label="Watched folder"
            placeholder="~/Downloads/To Corvenly"
            value={watchedPath}
            onChange={setWatchedPath}
            choosing={picker === 'watched'}
            pickerOpen={picker !== null}
            onChoose={() => void choose('watched')}
          />
          <p className="muted">
            Markdown, Word and Jupyter files become Notebooks. PDFs, EPUBs, images and audio are added as they are.
          </p>
          <div className="card-actions">
            <button type="button" className="button" aria-disabled={working} onClick={() => whenIdle(() => save(currentConfig()))}>
              {busy === 'save' ? 'Saving…' : 'Save folders'}
            </button>
            <button
              type="button"
              className="button button-secondary"
              disabled={rootPath.trim() === ''}
              aria-disabled={working}
              onClick={() => whenIdle(onExport)}
            >
              {busy === 'export' && exportLabel ? exportLabel : 'Export now'}
            </button>
            <button
              type="button"
              className="button button-secondary"
              disabled={watchedPath.trim() === ''}
              aria-disabled={working}
              onClick={() => whenIdle(onCheck)}
            >
              {busy === 'check' ? 'Checking…' : 'Check folder now'}
            </button>
            <button type="button" className="button button-secondary" aria-disabled={working} onClick={() => whenIdle(onSync)}>
              {busy === 'sync' ? 'Syncing…' : 'Sync now'}
            </button>
          </div>
          <p className="muted card-footer" data-testid="folders-card-footer">
            {itemCount} items on this computer · {busy === 'sync' ? 'Updating…' : 'Up to date'}
            {line ? ` · ${line}` : ''}
          </p>
        </>
      )}
    </section>
  );
}
