// "corvenly:item-saved": a surface saved an item (or only knows its id).
export const ITEM_SAVED_EVENT = 'corvenly:item-saved';

export function dispatchItemSaved(item: Record<string, unknown> | null): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(ITEM_SAVED_EVENT, { detail: { item } }));
}
