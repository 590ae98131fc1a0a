// Seams of the fetch wrapper and caches (offline cache work replaces these).
import type { SavedItem } from '../desktopRuntime';

export function installDesktopFetchAccelerator(): void {}
export async function loadDesktopSqliteCacheIntoMemory(): Promise<void> {}
export async function prewarmAllDesktopSurfaces(): Promise<void> {}
export async function desktopGetItem(id: string, fetcher?: () => Promise<SavedItem>): Promise<SavedItem> {
  return fetcher ? fetcher() : { id };
}
