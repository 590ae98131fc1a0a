// What the sync and folder passes remember for one page life: the last
// inventory answer and the Markdown writes and removals to try again. Every sign-in
// change empties it. It imports nothing, so the session code can reset it
// without loading the passes.

export interface InventoryEntry {
  id: string;
  fingerprint?: string | null;
  custody_state?: string | null;
  [key: string]: unknown;
}

export const passState: {
  inventoryEtag: string | null;
  inventorySnapshot: Map<string, InventoryEntry>;
  vaultRetryIds: Set<string>;
  // Copies a pass could not remove (the folder could not be asked).
  vaultRemovalRetryIds: Set<string>;
} = { inventoryEtag: null, inventorySnapshot: new Map(), vaultRetryIds: new Set(), vaultRemovalRetryIds: new Set() };

export function resetInventoryState(): void {
  passState.inventoryEtag = null;
  passState.inventorySnapshot = new Map();
  passState.vaultRetryIds = new Set();
  passState.vaultRemovalRetryIds = new Set();
}

// The inventory answer held no longer describes the store (the shell set a
// damaged one aside for a fresh one): the next pass compares in full.
export function forgetInventoryEtag(): void {
  passState.inventoryEtag = null;
}

export function getInventorySnapshot(): ReadonlyMap<string, InventoryEntry> {
  return passState.inventorySnapshot;
}
