import { describe, expect, it, vi } from 'vitest';
import { LEGACY_STORAGE_MOVES, migrateLegacyStorageKeys, STORAGE_MIGRATION_MARKER } from './migrateLegacyStorageKeys';

describe('migrateLegacyStorageKeys', () => {
  it('moves 31 local keys and one session key', () => {
    expect(LEGACY_STORAGE_MOVES.filter((m) => m.storage === 'local')).toHaveLength(31);
    expect(LEGACY_STORAGE_MOVES.filter((m) => m.storage === 'session')).toEqual([
      { storage: 'session', from: 'tessival.merge.status', to: 'corvenly.merge.status' },
    ]);
  });

  it.each([
    { name: 'legacy only', before: { 'tessival-theme': 'dark' }, after: { 'corvenly-theme': 'dark' } },
    {
      name: 'both: the new value wins',
      before: { 'tessival-user-id': 'old', 'corvenly-user-id': 'new' },
      after: { 'corvenly-user-id': 'new' },
    },
    { name: 'empty value still moves', before: { 'tessival-view-mode': '' }, after: { 'corvenly-view-mode': '' } },
  ])('$name', ({ before, after }) => {
    for (const [k, v] of Object.entries(before)) localStorage.setItem(k, v);
    migrateLegacyStorageKeys();
    const kept: Record<string, string> = {};
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i)!;
      if (key !== STORAGE_MIGRATION_MARKER) kept[key] = localStorage.getItem(key)!;
    }
    expect(kept).toEqual(after);
    expect(localStorage.getItem(STORAGE_MIGRATION_MARKER)).toBe('true');
  });

  it('moves the session key', () => {
    sessionStorage.setItem('tessival.merge.status', 'merged');
    migrateLegacyStorageKeys();
    expect(sessionStorage.getItem('corvenly.merge.status')).toBe('merged');
    expect(sessionStorage.getItem('tessival.merge.status')).toBeNull();
  });

  it('with the marker set reads no legacy key', () => {
    localStorage.setItem(STORAGE_MIGRATION_MARKER, 'true');
    localStorage.setItem('tessival-theme', 'dark');
    const read = vi.spyOn(Storage.prototype, 'getItem');
    migrateLegacyStorageKeys();
    expect(read.mock.calls.map((c) => c[0])).toEqual([STORAGE_MIGRATION_MARKER]);
    expect(localStorage.getItem('corvenly-theme')).toBeNull();
  });

  it('a failing entry leaves the marker unwritten so the next start tries again', () => {
    localStorage.setItem('tessival-theme', 'dark');
    localStorage.setItem('tessival-last-page', '/x');
    const original = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === 'corvenly-last-page') throw new Error('quota');
      original.call(this, key, value);
    });
    migrateLegacyStorageKeys();
    expect(localStorage.getItem('corvenly-theme')).toBe('dark');
    expect(localStorage.getItem('tessival-last-page')).toBe('/x');
    expect(localStorage.getItem(STORAGE_MIGRATION_MARKER)).toBeNull();
  });
});
