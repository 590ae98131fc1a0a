// The hot maps: complete saved items by id, and saved-items lists by their
// query text, so any surface can answer at once from memory. The bridge fills
// them; here they are only held.
import { isDesktopRuntime } from './shell';

export type SavedItem = Record<string, unknown> & { id?: string };

export interface DesktopHotList {
  items: SavedItem[];
  total: number;
  has_more: boolean;
  updatedAt: number;
}

export const DESKTOP_HOT_ITEM_LIMIT = 2500;

const MEDIA_CONTENT_TYPES = new Set(['video', 'podcast', 'podcast_episode']);

export function hasValue(value: unknown): boolean {
  return value !== undefined && value !== null && value !== '';
}

// Complete: it can be shown without the network. A media item needs its
// timed transcript too.
export function isCompleteDesktopHotItem(item: unknown): item is SavedItem & { id: string } {
  if (item === null || typeof item !== 'object') return false;
  const value = item as SavedItem;
  if (typeof value.id !== 'string' || value.id === '') return false;
  if (!hasValue(value.content) && !hasValue(value.transcript) && !hasValue(value.transcript_data)) return false;
  const media =
    hasValue(value.transcript) ||
    value.transcript_status === 'ready' ||
    MEDIA_CONTENT_TYPES.has(value.content_type as string) ||
    value.source_type === 'voice_note';
  return !media || hasValue(value.transcript_data);
}

// Insertion order is the eviction order; overwriting keeps a key's place.
export const desktopHotItemCache = new Map<string, SavedItem>();

export function peekDesktopHotItem(id: string): SavedItem | undefined {
  if (!isDesktopRuntime()) return undefined;
  const item = desktopHotItemCache.get(id);
  return isCompleteDesktopHotItem(item) ? item : undefined;
}

// `bounded` false is for the boot preload, which may hold more than the bound.
export function holdDesktopHotItem(item: SavedItem & { id: string }, bounded = true): void {
  desktopHotItemCache.set(item.id, item);
  if (!bounded) return;
  while (desktopHotItemCache.size > DESKTOP_HOT_ITEM_LIMIT) {
    const oldest = desktopHotItemCache.keys().next().value as string;
    desktopHotItemCache.delete(oldest);
  }
}

// `key` null: every list was dropped, also when none was held (a list on
// screen that holds none, because it could not be read, is read again too).
export type DesktopHotListListener = (key: string | null, list: DesktopHotList | undefined) => void;

const hotLists = new Map<string, DesktopHotList>();
const hotListListeners = new Set<DesktopHotListListener>();

function notifyHotList(key: string | null, list: DesktopHotList | undefined): void {
  for (const listener of hotListListeners) listener(key, list);
}

export function peekDesktopHotList(key: string): DesktopHotList | undefined {
  return isDesktopRuntime() ? hotLists.get(key) : undefined;
}

export function cacheDesktopHotList(key: string, list: Omit<DesktopHotList, 'updatedAt'> & { updatedAt?: number }): void {
  if (!isDesktopRuntime()) return;
  const held = { items: list.items, total: list.total, has_more: list.has_more, updatedAt: list.updatedAt ?? Date.now() };
  hotLists.set(key, held);
  notifyHotList(key, held);
}

export function clearDesktopHotLists(): void {
  hotLists.clear();
  notifyHotList(null, undefined);
}

// Lets a list on screen follow the background refreshes of its query.
export function subscribeDesktopHotLists(listener: DesktopHotListListener): () => void {
  hotListListeners.add(listener);
  return () => {
    hotListListeners.delete(listener);
  };
}
