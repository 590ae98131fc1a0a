import { describe, expect, it } from 'vitest';
import { exportMessage, syncMessage, watchedFolderLine, watchedFolderMessage } from './folderMessages';
import { emptyIntakeSummary, emptyWriteReport } from '../bridge/vault';

const files = (n: number) => Array.from({ length: n }, (_, i) => ({ item_id: `i${i}` }));

describe('export message', () => {
  it.each([
    [{}, 'Wrote 0 files.', 'success'],
    [{ written: 1 }, 'Wrote 1 file.', 'success'],
    [{ written: 3, left_edited: files(1) }, 'Wrote 3 files. 1 file you changed was left as it is.', 'success'],
    [{ written: 3, left_edited: files(2) }, 'Wrote 3 files. 2 files you changed were left as they are.', 'success'],
    [
      { written: 2, left_existing: files(1) },
      'Wrote 2 files. 1 file was not written because a file you made already uses its name.',
      'warning',
    ],
    [
      { written: 2, left_existing: files(3) },
      'Wrote 2 files. 3 files were not written because files you made already use their names.',
      'warning',
    ],
    [{ errors: [' disk full.. '] }, 'Could not write to your Markdown folder: disk full.', 'error'],
    [{ written: 4, errors: ['no room.', 'x'] }, 'Wrote 4 files. Could not write 2 files: no room.', 'warning'],
    [{ written: 4, errors: ['no room'] }, 'Wrote 4 files. Could not write 1 file: no room.', 'warning'],
  ])('%j', (fields, message, tone) => {
    expect(exportMessage({ ...emptyWriteReport(), ...fields })).toEqual({ message, tone });
  });
});

describe('watched-folder message', () => {
  const f = (name: string, reason?: string) => ({ file_name: name, reason });
  it.each([
    [{}, 'No new files in your watched folder.', 'success'],
    [{ error: 'Corvenly cannot read your watched folder.' }, 'Corvenly cannot read your watched folder.', 'warning'],
    [{ saved: [f('a.md')] }, 'Added 1 file to your Library.', 'success'],
    [{ saved: [f('a'), f('b')] }, 'Added 2 files to your Library.', 'success'],
    [
      { blocked: [f('big.pdf', 'your storage is full.')] },
      'Could not add big.pdf yet: your storage is full. Make room or change your plan, and the next check adds it.',
      'warning',
    ],
    [
      { blocked: [f('a', 'full'), f('b', 'full')] },
      'Could not add a yet: full. 1 more file is waiting too. Make room or change your plan, and the next check adds them.',
      'warning',
    ],
    [
      { blocked: [f('a', 'full'), f('b'), f('c')] },
      'Could not add a yet: full. 2 more files are waiting too. Make room or change your plan, and the next check adds them.',
      'warning',
    ],
    [{ skipped: [f('x.exe', 'not a kind of file Corvenly adds')] }, 'Skipped x.exe: not a kind of file Corvenly adds.', 'success'],
    [
      { saved: [f('a')], skipped: [f('x', 'too large')], failed: [f('y', 'the upload did not finish')] },
      'Added 1 file to your Library. Skipped x: too large. And 1 more.',
      'success',
    ],
  ])('%j', (fields, message, tone) => {
    expect(watchedFolderMessage({ ...emptyIntakeSummary(), ...fields })).toEqual({ message, tone });
  });
});

describe('watched-folder line and sync message', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  it.each([
    [null, ''],
    [{ last_checked_at: null, saved: 1 }, ''],
    [{ last_checked_at: '2026-03-01T11:58:00Z', saved: 2, skipped: 1, blocked: 0 }, 'Last checked 2 minutes ago: 2 added, 1 skipped'],
    [{ last_checked_at: '2026-03-01T10:00:00Z', saved: 0, skipped: 0, blocked: 3 }, 'Last checked 2 hours ago: 0 added, 0 skipped, 3 not added yet'],
  ])('%j', (last, line) => expect(watchedFolderLine(last, now)).toBe(line));

  it.each([
    [0, 0, null, 'Your Library on this computer is up to date.', 'success'],
    [1, 0, null, 'Synced 1 Library change.', 'success'],
    [2, 3, null, 'Synced 5 Library changes.', 'success'],
    [2, 3, 'Could not update 1 file in your Markdown folder: x.', 'Could not update 1 file in your Markdown folder: x.', 'warning'],
    [2, 0, 'Could not update 1 file in your Markdown folder: x.', 'database is locked', 'warning', 'database is locked'],
  ])('sync %d/%d', (up, del, vaultError, message, tone, syncError?: string) => {
    expect(syncMessage(up, del, vaultError, syncError ?? null)).toEqual({ message, tone });
  });
});
