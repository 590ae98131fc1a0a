// What the folder card says about an export, a watched-folder pass and the
// last check.
import type { BannerTone } from './banner';
import type { IntakeSummary, VaultWriteReport } from '../bridge/vault';
import { describeAge } from './ages';

export interface CardMessage {
  message: string;
  tone: BannerTone;
}

// The text of an error or reason, trimmed and without trailing full stops.
function clean(text: string | undefined): string {
  return (text ?? '').trim().replace(/\.+$/, '');
}

export function exportMessage(report: VaultWriteReport): CardMessage {
  const errors = report.errors.length;
  if (errors > 0 && report.written === 0) {
    return { message: `Could not write to your Markdown folder: ${clean(report.errors[0])}.`, tone: 'error' };
  }
  const parts = [report.written === 1 ? 'Wrote 1 file.' : `Wrote ${report.written} files.`];
  const edited = report.left_edited.length;
  if (edited > 0) {
    parts.push(edited === 1 ? '1 file you changed was left as it is.' : `${edited} files you changed were left as they are.`);
  }
  const existing = report.left_existing.length;
  if (existing > 0) {
    parts.push(
      existing === 1
        ? '1 file was not written because a file you made already uses its name.'
        : `${existing} files were not written because files you made already use their names.`,
    );
  }
  if (errors > 0) {
    parts.push(`${errors === 1 ? 'Could not write 1 file' : `Could not write ${errors} files`}: ${clean(report.errors[0])}.`);
  }
  return { message: parts.join(' '), tone: errors > 0 || existing > 0 ? 'warning' : 'success' };
}

// A check asked for while another one still adds files (one that the page
// stopped waiting for goes on) adds nothing itself.
export const WATCHED_FOLDER_BUSY =
  'Corvenly is still adding the files of your watched folder. They show in your Library once they are added.';

export function watchedFolderMessage(summary: IntakeSummary): CardMessage {
  if (summary.error) return { message: summary.error, tone: 'warning' };
  if (summary.busy) return { message: WATCHED_FOLDER_BUSY, tone: 'success' };
  const parts: string[] = [];
  const saved = summary.saved.length;
  if (saved > 0) parts.push(saved === 1 ? 'Added 1 file to your Library.' : `Added ${saved} files to your Library.`);
  const blocked = summary.blocked;
  if (blocked.length > 0) {
    parts.push(`Could not add ${blocked[0].file_name} yet: ${clean(blocked[0].reason)}.`);
    const more = blocked.length - 1;
    if (more > 0) parts.push(more === 1 ? '1 more file is waiting too.' : `${more} more files are waiting too.`);
    parts.push(`Make room or change your plan, and the next check adds ${blocked.length === 1 ? 'it' : 'them'}.`);
  }
  const passedOver = [...summary.skipped, ...summary.failed];
  if (passedOver.length > 0) {
    parts.push(`Skipped ${passedOver[0].file_name}: ${clean(passedOver[0].reason)}.`);
    if (passedOver.length > 1) parts.push(`And ${passedOver.length - 1} more.`);
  }
  if (parts.length === 0) parts.push('No new files in your watched folder.');
  return { message: parts.join(' '), tone: blocked.length > 0 ? 'warning' : 'success' };
}

export interface LastIntakePass {
  last_checked_at?: string | null;
  saved?: number;
  skipped?: number;
  blocked?: number;
}

export function watchedFolderLine(last: LastIntakePass | null | undefined, nowMs: number = Date.now()): string {
  if (!last?.last_checked_at) return '';
  let line = `Last checked ${describeAge(last.last_checked_at, nowMs)}: ${last.saved ?? 0} added, ${last.skipped ?? 0} skipped`;
  if ((last.blocked ?? 0) !== 0) line += `, ${last.blocked} not added yet`;
  return line;
}

// `syncError`: why the pass did not bring every change; it is no success.
export function syncMessage(
  upserted: number,
  deleted: number,
  vaultError: string | null,
  syncError: string | null = null,
): CardMessage {
  if (syncError) return { message: syncError, tone: 'warning' };
  if (vaultError) return { message: vaultError, tone: 'warning' };
  const n = upserted + deleted;
  if (n === 0) return { message: 'Your Library on this computer is up to date.', tone: 'success' };
  return { message: `Synced ${n} Library ${n === 1 ? 'change' : 'changes'}.`, tone: 'success' };
}
