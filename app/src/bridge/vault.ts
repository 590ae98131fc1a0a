// The Markdown-folder and watched-folder passes: the page decides what goes
// into the person's folders; the native side writes, removes and uploads.

import { peekDesktopUpdateStatus } from '../desktopRuntime';
import { failedStepText, invokeDesktopCommand, NATIVE_UNREADABLE, toDesktopError } from './commands';
import { getDesktopStatus, type VaultConfig } from './status';
import { desktopRequestToken, getDesktopAuthSession } from './session';
import { getInventorySnapshot, passState } from './passState';
import { ensureSameSignIn, isCurrentSignIn, signInTicket, type SignInTicket } from './signInGeneration';
import { syncRequest } from './syncRequest';

export const PORTABLE_PATH = '/api/v2/changes/portable';
export const PORTABLE_BATCH = 25;
export const PORTABLE_FAILED = 'Could not get your Library items for the Markdown copy. Try again.';
const SERVER_COULD_NOT_PREPARE = 'the server could not prepare an item';
export const MARKDOWN_STEP = 'update your Markdown folder';
export const WATCHED_FOLDER_STEP = 'check your watched folder';
export const INTAKE_NEEDS_UPDATE = 'Update Corvenly to add files from your watched folder.';

export interface VaultLeftFile {
  item_id: string;
  relative_path?: string;
  [key: string]: unknown;
}

export interface VaultWriteReport {
  written: number;
  unchanged: number;
  left_edited: VaultLeftFile[];
  left_existing: VaultLeftFile[];
  errors: string[];
}

export interface VaultRemoveReport {
  removed: number;
  left_edited: VaultLeftFile[];
  errors?: string[];
}

export interface IntakeFile {
  file_name: string;
  item_id?: string;
  route?: string;
  reason?: string;
}

export interface IntakeSummary {
  busy: boolean;
  saved: IntakeFile[];
  skipped: IntakeFile[];
  failed: IntakeFile[];
  blocked: IntakeFile[];
  waiting: number;
  error: string | null;
}

export const emptyWriteReport = (): VaultWriteReport => ({
  written: 0,
  unchanged: 0,
  left_edited: [],
  left_existing: [],
  errors: [],
});
export const emptyRemoveReport = (): VaultRemoveReport => ({ removed: 0, left_edited: [] });
export const emptyIntakeSummary = (): IntakeSummary => ({
  busy: false,
  saved: [],
  skipped: [],
  failed: [],
  blocked: [],
  waiting: 0,
  error: null,
});

export type VaultProgress = (done: number, total: number) => void;

interface PortableAnswer {
  documents?: unknown[];
  skipped?: { item_id?: string; reason?: string }[];
}

async function fetchPortable(ids: string[]): Promise<PortableAnswer> {
  const answer = await syncRequest(PORTABLE_PATH, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ item_ids: ids }),
  });
  if (!answer?.ok || answer.body === null || typeof answer.body !== 'object') throw new Error(PORTABLE_FAILED);
  return answer.body as PortableAnswer;
}

// `under`: the sign-in the pass or the click began under. Documents that
// arrive after it changed are another person's: the native side refuses
// them, and the page does not send them (SignInChangedError).
export async function writeDesktopVault(
  ids: string[],
  progress?: VaultProgress,
  under: SignInTicket = signInTicket(),
): Promise<VaultWriteReport> {
  const report = emptyWriteReport();
  const toRemove: string[] = [];
  for (let start = 0; start < ids.length; start += PORTABLE_BATCH) {
    const batch = ids.slice(start, start + PORTABLE_BATCH);
    ensureSameSignIn(under);
    const answer = await fetchPortable(batch);
    ensureSameSignIn(under);
    const documents = Array.isArray(answer.documents) ? answer.documents : [];
    if (documents.length > 0) {
      const written = await invokeDesktopCommand<VaultWriteReport>('desktop_vault_write', { documents }, { under });
      if (written) {
        report.written += written.written ?? 0;
        report.unchanged += written.unchanged ?? 0;
        report.left_edited.push(...(written.left_edited ?? []));
        report.left_existing.push(...(written.left_existing ?? []));
        report.errors.push(...(written.errors ?? []));
      }
    }
    for (const skipped of Array.isArray(answer.skipped) ? answer.skipped : []) {
      if (skipped.reason === 'not_kept' || skipped.reason === 'not_found') {
        if (typeof skipped.item_id === 'string') toRemove.push(skipped.item_id);
      } else {
        report.errors.push(SERVER_COULD_NOT_PREPARE);
      }
    }
    progress?.(Math.min(start + PORTABLE_BATCH, ids.length), ids.length);
  }
  await removeFromDesktopVault(toRemove, { under });
  return report;
}

export async function removeFromDesktopVault(
  ids: string[],
  options: { always?: boolean; under?: SignInTicket } = {},
): Promise<VaultRemoveReport> {
  if (ids.length === 0 && !options.always) return emptyRemoveReport();
  const under = options.under ?? signInTicket();
  const report = await invokeDesktopCommand<VaultRemoveReport>('desktop_vault_remove', { itemIds: ids }, { under });
  return report ?? emptyRemoveReport();
}

export async function exportDesktopVaultNow(
  progress?: VaultProgress,
  under: SignInTicket = signInTicket(),
): Promise<VaultWriteReport> {
  const kept =
    (await invokeDesktopCommand<string[]>(
      'desktop_list_kept_item_ids',
      { userId: getDesktopAuthSession()?.user_id ?? null },
      { under },
    )) ?? [];
  const tracked = (await invokeDesktopCommand<string[]>('desktop_vault_tracked_item_ids', {}, { under })) ?? [];
  const keptSet = new Set(kept);
  const removal = await removeFromDesktopVault(
    tracked.filter((id) => !keptSet.has(id)),
    { under },
  );
  const report = await writeDesktopVault(kept, progress, under);
  report.left_edited = [...(removal.left_edited ?? []), ...report.left_edited];
  report.errors = [...(removal.errors ?? []), ...report.errors];
  return report;
}

function trimmedRoot(config: VaultConfig | null | undefined): string {
  return (config?.vault_root_path ?? '').trim();
}

export function vaultNeedsFullExport(previous: VaultConfig | null | undefined, saved: VaultConfig): boolean {
  const root = trimmedRoot(saved);
  if (!saved.enabled || root === '') return false;
  return !previous?.enabled || trimmedRoot(previous) !== root;
}


export interface MarkdownFolderPassInput {
  hydrated: { id?: string; custody_state?: unknown }[];
  deleted: string[];
  inventoryCompared: boolean;
}

function filesWord(count: number): string {
  return count === 1 ? '1 file' : `${count} files`;
}

// What this pass brought, split into the documents to write and the copies
// to remove.
function passChanges(input: MarkdownFolderPassInput): { toWrite: Set<string>; toRemove: Set<string> } {
  const toWrite = new Set<string>();
  const toRemove = new Set<string>(input.deleted);
  for (const item of input.hydrated) {
    if (typeof item.id !== 'string') continue;
    if (item.custody_state === 'kept') toWrite.add(item.id);
    else toRemove.add(item.id);
  }
  return { toWrite, toRemove };
}

// Never rejects: what failed is the answer, and the sync's other steps stand.
// `under`: the sign-in the pass began under; once it changed, nothing more
// is asked of the folder, nor kept for the next pass (the retry lists are
// the next person's then).
export async function runMarkdownFolderPass(
  input: MarkdownFolderPassInput,
  under: SignInTicket = signInTicket(),
): Promise<string | null> {
  let vault: VaultConfig | undefined;
  try {
    vault = (await getDesktopStatus(under)).vault;
  } catch (error) {
    // The folder could not be asked: what this pass brought waits for the
    // next one, as a failed write does.
    if (isCurrentSignIn(under)) {
      const { toWrite, toRemove } = passChanges(input);
      for (const id of toWrite) {
        passState.vaultRetryIds.add(id);
        passState.vaultRemovalRetryIds.delete(id);
      }
      for (const id of toRemove) {
        passState.vaultRemovalRetryIds.add(id);
        passState.vaultRetryIds.delete(id);
      }
    }
    return failedStepText(MARKDOWN_STEP, error);
  }
  if (!isCurrentSignIn(under) || !vault?.enabled || !vault.vault_root_path) return null;
  const { toWrite, toRemove } = passChanges(input);
  try {
    if (input.inventoryCompared) {
      const tracked = (await invokeDesktopCommand<string[]>('desktop_vault_tracked_item_ids', {}, { under })) ?? [];
      const snapshot = getInventorySnapshot();
      for (const id of tracked) {
        if (snapshot.get(id)?.custody_state !== 'kept') toRemove.add(id);
      }
    }
    // Ids whose write or removal failed in an earlier pass go again, unless
    // this pass brought them otherwise.
    for (const id of passState.vaultRetryIds) if (!toRemove.has(id)) toWrite.add(id);
    for (const id of passState.vaultRemovalRetryIds) if (!toWrite.has(id)) toRemove.add(id);
    for (const id of toWrite) toRemove.delete(id);
    const removal = await removeFromDesktopVault([...toRemove], { always: true, under });
    passState.vaultRemovalRetryIds = new Set();
    const written = await writeDesktopVault([...toWrite], undefined, under);
    passState.vaultRetryIds = new Set(written.errors.length > 0 ? toWrite : []);
    const errors = [...written.errors, ...(removal.errors ?? [])];
    if (errors.length === 0) return null;
    return `Could not update ${filesWord(errors.length)} in your Markdown folder: ${errors[0]}.`;
  } catch (error) {
    // Another person's pass now: nothing of it is kept for theirs.
    if (!isCurrentSignIn(under)) return null;
    for (const id of toWrite) passState.vaultRetryIds.add(id);
    // The service's failure is a sentence of its own; this computer's is named.
    const text = toDesktopError(error).message;
    return text === PORTABLE_FAILED ? text : failedStepText(MARKDOWN_STEP, error);
  }
}

// While the service refuses this version every upload would be refused too,
// so the files wait in the folder for the update.
export async function ingestDesktopWatchedFolder(under: SignInTicket = signInTicket()): Promise<IntakeSummary> {
  if (peekDesktopUpdateStatus()?.mandatory_upgrade === true) {
    return { ...emptyIntakeSummary(), error: INTAKE_NEEDS_UPDATE };
  }
  // The token the page's requests carry: none from the start of a sign-out,
  // though the session is held until the native store is cleared. Each
  // upload is checked natively against the sign-in the pass began under.
  const summary = await invokeDesktopCommand<unknown>(
    'desktop_intake_pass',
    { token: desktopRequestToken() },
    { under },
  );
  if (summary === null) return emptyIntakeSummary();
  if (typeof summary !== 'object' || Array.isArray(summary)) throw new Error(NATIVE_UNREADABLE);
  const given = summary as Partial<IntakeSummary>;
  const files = (list: unknown): IntakeFile[] =>
    Array.isArray(list) ? list.filter((file): file is IntakeFile => typeof file?.file_name === 'string') : [];
  return {
    busy: given.busy === true,
    saved: files(given.saved),
    skipped: files(given.skipped),
    failed: files(given.failed),
    blocked: files(given.blocked),
    waiting: typeof given.waiting === 'number' ? given.waiting : 0,
    error: typeof given.error === 'string' && given.error !== '' ? given.error : null,
  };
}
