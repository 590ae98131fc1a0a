// The runtime daemon: keeps the Library mirror, the Markdown folder and the
// watched folder in step on timers and events, one pass at a time.
import { isDesktopRuntime, peekDesktopHotItem, peekDesktopStoreStatus, subscribeDesktopStoreStatus } from '../desktopRuntime';
import type { ShowBanner, TakeBackBanner } from '../frame/banner';
import { useReaderTabsStore } from '../frame/readerTabs';
import { getSavedItem } from '../frame/savedItemsApi';

export interface DaemonOptions {
  openQuickCapture: () => void;
  showBanner: ShowBanner;
  // Takes a banner back when its words are no longer true (the keyring
  // saved the sign-in after all).
  takeBackBanner?: TakeBackBanner;
}

export const KEYRING_WARNING =
  'The keyring did not save your sign-in, so you will need to sign in again the next time you open Corvenly. To keep it, sign out and sign in again, and allow Corvenly to use the keyring if asked.';
export const SYNC_FAILED = 'Could not finish syncing your Library. It tries again in a minute or two.';
export const UP_TO_DATE = 'Your Library on this computer is up to date.';
export const ALREADY_SYNCING = 'Your Library is already syncing.';
// The stored cursor's read: without it the pass compares the whole Library
// instead, and the next pass reads the cursor again.
export const CURSOR_STEP = "read where your Library's sync left off";

export const FIRST_PASS_MS = 1500;
export const PASS_INTERVAL_MS = 90000;
export const FOLLOW_UP_MS = 1200;
export const PREWARM_MS = 400;

type Bridge = typeof import('../bridge');

// Why a pass did not finish (`why`, else SYNC_FAILED): a store that takes
// nothing new is said in the shell's words, as no later pass catches up
// until that changes.
function syncFailedMessage(why: string = SYNC_FAILED): string {
  const status = peekDesktopStoreStatus();
  return status?.writable === false && status.notice ? status.notice : why;
}

export function startDesktopRuntimeDaemon({ openQuickCapture, showBanner, takeBackBanner }: DaemonOptions): () => void {
  if (!isDesktopRuntime()) return () => {};
  let stopped = false;
  let cursor: string | null = null;
  // Moves on at every sign-in change: a pass that began under an earlier one
  // keeps nothing of its own (no cursor, no banner) and a new pass follows.
  let signIn = 0;
  // Set whenever the shell tells of its store anew, once it was ready: the
  // store may be a fresh one (a damaged one set aside), so the next pass
  // reads the stored cursor again and compares the whole inventory, and the
  // fresh store fills in again within this run. The end of the wait for the
  // store at a start does not count: nothing was read from it before.
  let storeAnew = false;
  let storeState = peekDesktopStoreStatus()?.state ?? 'ready';
  const unsubscribeStore = subscribeDesktopStoreStatus((status) => {
    if (storeState === 'ready') storeAnew = true;
    storeState = status.state;
  });
  const warmed = new Set<string>();
  let bridge: Bridge | null = null;
  const heldBridge = () => bridge;
  const bridgeLoad = import('../bridge').then((loaded) => {
    bridge = loaded;
    return loaded;
  });

  const keyringWarning = () => {
    if (!stopped) showBanner(KEYRING_WARNING, 'warning');
  };
  // What a pass last told the person who asked (its result, that one is
  // already running, that it failed): it goes at a sign-in change.
  let passTold: string | null = null;
  const tellOfPass = (message: string, tone: 'success' | 'warning') => {
    passTold = message;
    showBanner(message, tone);
  };
  const takeBackKeyringWarning = () => {
    if (!stopped) takeBackBanner?.(KEYRING_WARNING);
  };

  void bridgeLoad.then((loaded) => {
    if (stopped) return;
    if (!loaded.isDesktopSessionPersisted()) keyringWarning();
    loaded.installDesktopFetchAccelerator();
    void loaded.loadDesktopSqliteCacheIntoMemory();
  });

  let warming: Promise<void> = Promise.resolve();
  const warmTabs = () => {
    // One read after another, also across warm-ups.
    warming = warming.then(async () => {
      for (const tab of useReaderTabsStore.getState().tabs) {
        const id = tab.id;
        if (tab.kind !== 'library' || !id || id.startsWith('research:') || warmed.has(id)) continue;
        warmed.add(id);
        if (peekDesktopHotItem(id)) continue;
        try {
          await getSavedItem(id, { omit: ['annotations'] });
        } catch {
          // A tab that cannot be warmed loads when the person opens it.
        }
      }
    });
  };

  // The steps of one pass: the cursor, the sync, the watched folder. Each
  // fails alone; the person who asked is told the first that failed.
  // `startedUnder`: this daemon's count of sign-in changes when the pass
  // began; `ticket`: the sign-in it began under, which every step carries
  // and is checked against after each await, so a pass of an earlier
  // sign-in keeps nothing (no cursor, no retry, no banner).
  const passSteps = async (loaded: Bridge, banner: boolean, startedUnder: number) => {
    const ticket = loaded.signInTicket();
    const current = () => startedUnder === signIn && loaded.isCurrentSignIn(ticket);
    warmTabs();
    const failures: string[] = [];
    let changes = 0;
    let cursorUnknown = false;
    if (storeAnew) {
      storeAnew = false;
      cursor = null;
      loaded.forgetInventoryEtag();
    }
    if (cursor === null) {
      try {
        const stored = (await loaded.getDesktopStatus(ticket)).sync_cursor ?? null;
        if (!current()) return;
        cursor = stored;
      } catch (error) {
        if (!current()) return;
        // The pass still syncs, by comparing the whole Library; the cursor
        // is read again by the next pass.
        failures.push(loaded.failedStepText(CURSOR_STEP, error));
        cursorUnknown = true;
      }
    }
    try {
      const result = await loaded.syncDesktopChangesNow(cursor, { generation: ticket, cursorUnknown });
      if (!current()) return;
      if (!cursorUnknown) cursor = result.committed_cursor;
      changes = result.upserted_count + result.deleted_count;
      // Not every change came in: the next pass asks again, unless the
      // store keeps nothing new (the shell's notice says why).
      if (result.sync_error) failures.push(syncFailedMessage(result.sync_error));
      if (result.vault_error) failures.push(result.vault_error);
    } catch {
      // A pass of an earlier sign-in keeps nothing and says nothing.
      if (!current()) return;
      failures.push(syncFailedMessage());
    }
    let added = 0;
    try {
      added = (await loaded.ingestDesktopWatchedFolder(ticket)).saved.length;
    } catch (error) {
      if (current()) failures.push(loaded.failedStepText(loaded.WATCHED_FOLDER_STEP, error));
    }
    if (!current()) return;
    if (banner && !stopped) {
      tellOfPass(
        failures.length > 0
          ? failures[0]
          : changes + added > 0
            ? `Synced ${changes} Library changes. Added ${added} files from your watched folder.`
            : UP_TO_DATE,
        failures.length > 0 ? 'warning' : 'success',
      );
    }
    if (added > 0 && !stopped) setTimeout(() => void pass(false), FOLLOW_UP_MS);
  };

  // A pass for a new sign-in waits for the one running (the folder card's,
  // or one of the earlier sign-in, which keeps nothing); one waits at most.
  let nextSignInPass = false;
  const pass = async (banner: boolean, forNewSignIn = false): Promise<void> => {
    if (stopped) return;
    const loaded = bridge ?? (await bridgeLoad);
    if (stopped) return;
    if (forNewSignIn) {
      if (nextSignInPass) return;
      nextSignInPass = true;
    }
    const steps = () => {
      if (forNewSignIn) nextSignInPass = false;
      return stopped ? Promise.resolve() : passSteps(loaded, banner, signIn);
    };
    const run = forNewSignIn ? loaded.runLibraryPassWhenFree(steps) : loaded.startLibraryPass(steps);
    if (!run) {
      // The person asked: say why nothing new starts.
      if (banner) tellOfPass(ALREADY_SYNCING, 'success');
      return;
    }
    const startedUnder = signIn;
    try {
      await run;
    } catch {
      if (banner && !stopped && startedUnder === signIn) tellOfPass(syncFailedMessage(), 'warning');
    }
  };

  const listeners: [string, (event: Event) => void][] = [
    ['corvenly:quick-capture', () => openQuickCapture()],
    ['corvenly:sync-now', () => void pass(true)],
    [
      'corvenly:desktop-auth-changed',
      (event) => {
        const detail = (event as CustomEvent).detail as { session?: unknown } | null;
        if (detail && 'session' in detail) {
          signIn += 1;
          cursor = null;
          // Told for the person before; the next one's is told anew.
          if (heldBridge()?.isDesktopSessionPersisted() !== false) takeBackKeyringWarning();
          if (passTold !== null && !stopped) takeBackBanner?.(passTold);
          passTold = null;
          void pass(false, true);
        }
      },
    ],
    [
      'corvenly:desktop-session-persistence',
      (event) => {
        const detail = (event as CustomEvent).detail as { persisted?: unknown } | null;
        if (detail?.persisted === false) keyringWarning();
        // The keyring kept the sign-in after all: the warning is not true.
        else if (detail?.persisted === true) takeBackKeyringWarning();
      },
    ],
    ['corvenly:item-saved', () => void setTimeout(() => void pass(false), FOLLOW_UP_MS)],
  ];
  for (const [name, listener] of listeners) window.addEventListener(name, listener);
  // Before the focused control sees the keys: the shortcut only opens quick
  // capture, it does not also press the button that has the focus (Space
  // opens the account menu).
  const onShortcut = (event: KeyboardEvent) => {
    if ((event.metaKey || event.ctrlKey) && event.shiftKey && event.code === 'Space') {
      event.preventDefault();
      openQuickCapture();
    }
  };
  window.addEventListener('keydown', onShortcut, { capture: true });

  warmTabs();
  const unsubscribeTabs = useReaderTabsStore.subscribe(() => warmTabs());
  const prewarm = setTimeout(() => {
    if (!stopped) void bridgeLoad.then((loaded) => loaded.prewarmAllDesktopSurfaces());
  }, PREWARM_MS);
  const first = setTimeout(() => void pass(false), FIRST_PASS_MS);
  const interval = setInterval(() => void pass(false), PASS_INTERVAL_MS);

  return () => {
    stopped = true;
    unsubscribeTabs();
    unsubscribeStore();
    clearTimeout(prewarm);
    clearTimeout(first);
    clearInterval(interval);
    for (const [name, listener] of listeners) window.removeEventListener(name, listener);
    window.removeEventListener('keydown', onShortcut, { capture: true });
  };
}
