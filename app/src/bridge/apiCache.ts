// The response cache and its persistence (offline cache work fills this in).
import type { SavedItem } from '../desktopRuntime';

export interface DesktopApiCacheEntry {
  body: string;
  updatedAtMs: number;
}

export function getDesktopApiCache(_key: string): DesktopApiCacheEntry | undefined {
  return undefined;
}

export function setDesktopApiCache(_key: string, _body: string, _persist = true): void {}

export async function invalidateDesktopApiCachePrefix(_prefix: string): Promise<void> {}

export function cacheDesktopHotItem(_item: SavedItem, _persist = true): void {}

export function invalidateDesktopHotCache(_itemId?: string): void {}
