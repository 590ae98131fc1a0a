// Library mirror sync (sync work fills this in).

export interface DesktopSyncResult {
  upserted_count: number;
  deleted_count: number;
  committed_cursor: string | null;
  requires_full_reconcile: false;
  vault_error: string | null;
}

export async function syncDesktopChangesNow(_cursor: string | null): Promise<DesktopSyncResult> {
  return { upserted_count: 0, deleted_count: 0, committed_cursor: null, requires_full_reconcile: false, vault_error: null };
}
