// The hot-item and hot-list maps (offline cache work fills this in).
export type SavedItem = Record<string, unknown> & { id?: string };

export function peekDesktopHotItem(_id: string): SavedItem | undefined {
  return undefined;
}
