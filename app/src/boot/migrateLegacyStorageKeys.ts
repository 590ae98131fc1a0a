// Browser-storage keys of the product's former name move to the new one,
// once per storage.

export const STORAGE_MIGRATION_MARKER = 'corvenly-storage-migrated-v1';

const LOCAL_SUFFIXES = [
  'last-page',
  'last-feeds-url',
  'user-id',
  'auth-attempt',
  'theme',
  'tour-progress',
  'playback-volume',
  'playback-rate',
  'feeds-playback-rate',
  'soundscape-enabled',
  'soundscape-volume',
  'soundscape-ducking',
  'soundscape-ducking-intensity',
  'soundscape-mood',
  'soundscape-last-track',
  'soundscape-queue',
  'soundscape-queue-index',
  'soundscape-advanced-params',
  'search-state',
  'search-cache',
  'search-history',
  'reader-settings',
  'view-mode',
  'unified-settings-panel-open',
  'saved-view-mode',
  'quota-status',
  'quota-status-ts',
  'quota-user-id',
  'quota-refresh',
  'admin-selected-user',
  'admin-recent-users',
] as const;

interface Move {
  storage: 'local' | 'session';
  from: string;
  to: string;
}

export const LEGACY_STORAGE_MOVES: readonly Move[] = [
  ...LOCAL_SUFFIXES.map((suffix): Move => ({ storage: 'local', from: 'tessival-' + suffix, to: 'corvenly-' + suffix })),
  { storage: 'session', from: 'tessival.merge.status', to: 'corvenly.merge.status' },
];

export function migrateLegacyStorageKeys(): void {
  if (typeof window === 'undefined') return;
  try {
    if (window.localStorage.getItem(STORAGE_MIGRATION_MARKER) === 'true') return;
    let complete = true;
    for (const move of LEGACY_STORAGE_MOVES) {
      try {
        const storage = move.storage === 'local' ? window.localStorage : window.sessionStorage;
        const value = storage.getItem(move.from);
        if (value === null) continue;
        if (storage.getItem(move.to) === null) storage.setItem(move.to, value);
        storage.removeItem(move.from);
      } catch {
        complete = false;
      }
    }
    if (complete) window.localStorage.setItem(STORAGE_MIGRATION_MARKER, 'true');
  } catch {
    // Storage that refuses access leaves everything in place.
  }
}
