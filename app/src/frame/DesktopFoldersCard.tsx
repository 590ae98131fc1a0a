// Settings card "Markdown copy and watched folder".
import { useCallback, useEffect, useRef, useState } from 'react';
import { isDesktopRuntime } from '../desktopRuntime';
import type { DesktopRuntimeStatus, VaultConfig } from '../bridge';
import type { ShowBanner } from './banner';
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

  const fail = useCallback((error: unknown) => showBanner(errorText(error), 'error'), [showBanner]);

  const takeStatus = useCallback((next: DesktopRuntimeStatus) => {
    setStatus(next);
    if (cursor.current === null) cursor.current = next.sync_cursor ?? null;
  }, []);

  const reloadStatus = useCallback(async () => {
    const bridge = await loadBridge();
    const next = await bridge.getDesktopStatus();
    if (mounted.current) setStatus(next);
    return next;
  }, []);

  // The folders are shown only once read: a card filled with empty fields
  // would save them over the person's own.
  const loadFolders = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    try {
      const bridge = await loadBridge();
      const next = await bridge.getDesktopStatus();
      if (!mounted.current) return;
      takeStatus(next);
      setEnabled(next.vault?.enabled ?? false);
      setRootPath(next.vault?.vault_root_path ?? '');
      setWatchedPath(next.vault?.watched_intake_path ?? '');
    } catch (error) {
      if (!mounted.current) return;
      setLoadError(errorText(error));
      fail(error);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [fail, takeStatus]);

  useEffect(() => {
    mounted.current = true;
    if (visible) void loadFolders();
    return () => {
      mounted.current = false;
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
    const bridge = await loadBridge();
    setBusy('export');
    setExportLabel('Exporting…');
    try {
      // The Markdown folder is written by one pass at a time.
      const report = await bridge.runLibraryPassWhenFree(() =>
        bridge.exportDesktopVaultNow((done, total) => setExportLabel(`Writing ${done} of ${total}`)),
      );
      const { message, tone } = exportMessage(report);
      showBanner(message, tone);
    } catch (error) {
      fail(error);
    } finally {
      setExportLabel(null);
      setBusy(null);
    }
  };

  // Saves `config`, then runs the full export when the Markdown folder is new.
  const save = async (config: VaultConfig, announce = true): Promise<'failed' | 'saved' | 'exported'> => {
    const previous = status?.vault ?? null;
    const bridge = await loadBridge();
    setBusy('save');
    let saved: VaultConfig;
    try {
      saved = await bridge.setDesktopVaultConfig(config);
    } catch (error) {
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
    if (announce) showBanner('Folders saved', 'success');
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
    try {
      const bridge = await loadBridge();
      await bridge.runLibraryPassWhenFree(async () => {
        await bridge.setDesktopVaultConfig(currentConfig());
        let summary;
        try {
          summary = await bridge.ingestDesktopWatchedFolder();
        } catch (error) {
          throw new Error(bridge.failedStepText(bridge.WATCHED_FOLDER_STEP, error));
        }
        const { message, tone } = watchedFolderMessage(summary);
        showBanner(message, tone);
        if (summary.saved.length > 0) {
          try {
            const result = await bridge.syncDesktopChangesNow(cursor.current);
            cursor.current = result.committed_cursor ?? cursor.current;
          } catch {
            // The daemon's next pass catches up.
          }
        }
      });
      await reloadStatus().catch(() => null);
    } catch (error) {
      fail(error);
    } finally {
      setBusy(null);
    }
  };

  const onSync = async () => {
    setBusy('sync');
    try {
      const bridge = await loadBridge();
      const result = await bridge.runLibraryPassWhenFree(() => bridge.syncDesktopChangesNow(cursor.current));
      const { message, tone } = syncMessage(
        result.upserted_count,
        result.deleted_count,
        result.vault_error,
        result.sync_error,
      );
      showBanner(message, tone);
      // The footer's count only; what the pass did is said above.
      const next = await reloadStatus().catch(() => null);
      cursor.current = result.committed_cursor ?? next?.sync_cursor ?? null;
    } catch (error) {
      fail(error);
    } finally {
      setBusy(null);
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
