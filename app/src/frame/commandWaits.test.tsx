// Every command the page waits on, as a person meets it: the Library, its
// search, Settings, the account menu, a sign-in callback and "Sync now",
// over the one fake command channel and the one fake service. Each command
// rejects, never answers, answers the wrong shape, or answers after the
// person moved on. After each: words instead of an endless wait, nothing
// typed lost, no other step of a pass stopped, nothing of an earlier person
// on screen.
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeDesktop, neverAnswers, searchRows, storeRows } from '../../test/fakeDesktop';
import { FakeApi, json, serviceItem } from '../../test/fakeApi';

const API = 'https://api.example.test';
const NOW = Date.parse('2026-03-01T12:00:00Z');
const NO_ANSWER = 'Corvenly on this computer did not answer in time';
const UNREADABLE = 'Corvenly on this computer gave an answer that could not be read';

function session(user: string, name: string) {
  return { token: 'tok-' + user, user_id: user, name, email: null, picture: null, expires_at: NOW / 1000 + 86400 };
}
const alice = session('alice', 'Alice');
const rowsOf: Record<string, { id: string; title: string; content: string; saved_at: string }[]> = {
  alice: [{ id: 'a1', title: "Alice's notes on rivers", content: 'x', saved_at: '2026-02-01T00:00:00Z' }],
  bob: [{ id: 'b1', title: "Bob's notes on mountains", content: 'y', saved_at: '2026-02-02T00:00:00Z' }],
};

// This computer: the keyring, the offline copy of each person's Library (a
// read answers for the person it was sent for), the folders and the passes.
// The keyring of the page open now.
let keyringNow: { session: Record<string, unknown> | null } = { session: null };

function shell() {
  const keyring: { session: Record<string, unknown> | null } = { session: alice };
  keyringNow = keyring;
  let vault = { enabled: true, vault_root_path: '/home/p/Corvenly', watched_intake_path: '/home/p/Inbox' };
  const rows = (args: Record<string, unknown>) => rowsOf[args.userId as string] ?? [];
  const desktop = new FakeDesktop()
    .on('desktop_auth_get_session', () => keyring.session)
    .on('desktop_auth_set_session', (args) => (keyring.session = args.session as Record<string, unknown>))
    .on('desktop_auth_clear_session', () => (keyring.session = null))
    .on('desktop_auth_verify_deep_link', { code: 'code-b', code_verifier: 'verifier-b', redirect_uri: 'corvenly://auth-callback' })
    .on('desktop_list_library_items', storeRows(rows))
    .on('desktop_search_library_items', searchRows(rows))
    .on('desktop_get_status', () => ({ vault, sync_cursor: 'c1', local_item_count: 1, intake: null, version: '1.0.0' }))
    .on('desktop_set_vault_config', (args) => (vault = args.config as typeof vault))
    .on('desktop_apply_changes_and_hydrate', (args) => ({
      upserted_count: (args.hydratedItems as unknown[]).length,
      deleted_count: 0,
      committed_cursor: (args.page as { cursor: string | null }).cursor,
    }))
    .on('desktop_get_mirror_fingerprints', [])
    .on('desktop_vault_tracked_item_ids', [])
    .on('desktop_vault_remove', { removed: 0, left_edited: [] })
    .on('desktop_intake_pass', { busy: false, saved: [], skipped: [], failed: [], blocked: [], waiting: 0, error: null })
    .on('desktop_get_all_api_cache', [])
    .on('desktop_put_api_cache', null)
    .on('desktop_delete_api_cache_prefix', 0)
    .on('desktop_get_update_status', { state: 'up_to_date', current_version: '1.0.0', current_build: 1 })
    .install({ isDesktop: true, apiOrigin: API });
  return { desktop, keyring };
}

// The service: it lists nothing (the Library comes from the offline copy),
// and syncs one new item per pass; a sign-in callback signs Bob in.
function service() {
  return new FakeApi()
    .on('GET', /\/api\//, () => {
      throw new TypeError('Load failed');
    })
    .on('GET', '/api/v2/changes', json({ events: [{ seq: 1, event_type: 'item.updated', item_id: 'n1', timestamp: 'T' }], cursor: 'c2' }))
    .on('POST', '/api/v2/changes/batch-hydrate', (request) =>
      json({ items: (JSON.parse(request.body as string).item_ids as string[]).map((id) => serviceItem(id)), missing_ids: [] }),
    )
    .on('GET', '/api/v2/changes/inventory', json({ items: [{ id: 'n1', fingerprint: 'f1', custody_state: 'inbox' }] }))
    .on('POST', '/api/v2/changes/portable', json({ documents: [], skipped: [] }))
    .on('POST', '/api/auth/desktop-code-exchange', json({ token: 'tok-bob', expires_in: 3600, user: { sub: 'bob', name: 'Bob' } }))
    .on('POST', '/api/session/logout', json({}))
    .install();
}

const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

// The page as the person has it: the account menu, the Library or
// Settings, the banner, and quick capture with the runtime daemon. Its
// first sync pass is done.
async function openPage(before?: (desktop: FakeDesktop) => void) {
  vi.resetModules();
  const { desktop, keyring } = shell();
  before?.(desktop);
  const api = service();
  const { AccountMenu } = await import('./AccountMenu');
  const { LibraryPage } = await import('./LibraryPage');
  const { SettingsPage } = await import('./SettingsPage');
  const { BannerView } = await import('./BannerView');
  const { showBanner } = await import('./banner');
  const { useFrameStore } = await import('./frameStore');
  const { QuickCaptureHost } = await import('../quickCapture/QuickCaptureHost');
  await import('./SignedInMenu');
  await import('../daemon/useDesktopRuntimeDaemon');
  await import('../bridge');
  function Page() {
    const view = useFrameStore((state) => state.view);
    return (
      <>
        <AccountMenu />
        <main>
          {view === 'settings' ? <SettingsPage showBanner={showBanner} /> : <LibraryPage />}
          <BannerView />
        </main>
        <QuickCaptureHost showBanner={showBanner} />
      </>
    );
  }
  render(<Page />);
  await flush(1500);
  // The first pass is done, unless a fault in place from the start holds it.
  if (!before) await waitFor(() => expect(desktop.callsOf('desktop_intake_pass')).toHaveLength(1));
  const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
  const page = {
    desktop,
    api,
    keyring,
    user,
    show: (view: 'library' | 'settings') => act(() => useFrameStore.getState().show(view)),
    syncNow: () => act(() => void window.dispatchEvent(new CustomEvent('corvenly:sync-now'))),
    // Bob's sign-in comes back from the browser.
    callback: () => act(() => void window.dispatchEvent(new CustomEvent('corvenly:auth-callback', { detail: { url: 'corvenly://auth-callback?code=c&state=s' } }))),
    signOut: async () => {
      await user.click(await screen.findByRole('button', { name: 'Alice' }));
      await user.click(await screen.findByRole('menuitem', { name: 'Sign out' }));
      const dialog = await screen.findByRole('alertdialog', { name: 'Sign out?' });
      await user.click(within(dialog).getByRole('button', { name: 'Sign out' }));
    },
    banner: () => screen.queryByTestId('banner')?.textContent ?? '',
    feedReads: () => api.requestsTo('/api/v2/changes').length,
  };
  return page;
}
type Page = Awaited<ReturnType<typeof openPage>>;

const faults = ['rejects', 'never answers', 'answers the wrong shape'] as const;
type Fault = (typeof faults)[number];

interface Case {
  command: string;
  // How long the page waits for it.
  deadline: number;
  rejection: string;
  wrongShape: unknown;
  // The page waits on it as it opens: the fault is there from the start.
  atOpen?: boolean;
  // What the person does that waits on the command; `ready` runs before the
  // fault is in place.
  ready?: (page: Page) => Promise<void>;
  reach: (page: Page) => Promise<void>;
  // What they are told after each fault.
  told: Record<Fault, string>;
  // Also true after each fault: nothing typed lost, no other step stopped.
  after?: (page: Page, fault: Fault) => Promise<void> | void;
  // The command answers after the person moved on: `movesOn` while it is
  // held (every call of it, or what `hold` holds), then the check once it
  // answered.
  hold?: (desktop: FakeDesktop) => () => void;
  movesOn: (page: Page) => Promise<void>;
  late: (page: Page) => Promise<void> | void;
}

const libraryText = () => screen.getByTestId('library-page').textContent ?? '';
const typeSearch = async (page: Page, text: string) => page.user.type(screen.getByRole('searchbox', { name: 'Search your Library' }), text);

// A pass was asked for: its later steps ran, and the next pass runs at its time.
async function passWentOn(page: Page, intakesBefore: number, stoppedStep?: string) {
  if (stoppedStep !== 'desktop_intake_pass') {
    await waitFor(() => expect(page.desktop.callsOf('desktop_intake_pass').length).toBeGreaterThan(intakesBefore));
  }
  if (stoppedStep !== 'desktop_vault_remove' && stoppedStep !== 'desktop_intake_pass') {
    expect(page.desktop.callsOf('desktop_vault_remove').length).toBeGreaterThan(0);
  }
  const reads = page.feedReads();
  await flush(90_000);
  await waitFor(() => expect(page.feedReads()).toBeGreaterThan(reads));
}

function passCase(command: string, deadline: number, rejection: string, wrongShape: unknown, told: Record<Fault, string>): Case {
  let intakes = 0;
  return {
    command,
    deadline,
    rejection,
    wrongShape,
    reach: async (page) => {
      intakes = page.desktop.callsOf('desktop_intake_pass').length;
      page.syncNow();
    },
    told,
    after: (page) => passWentOn(page, intakes, command),
    // Signed out while the pass waits: it shows nothing of Alice's, and the
    // passes go on.
    movesOn: async (page) => {
      intakes = page.desktop.callsOf('desktop_intake_pass').length;
      page.syncNow();
      await waitFor(() => expect(page.desktop.callsOf(command).length).toBeGreaterThan(0));
      await page.signOut();
      await within(screen.getByTestId('account-menu')).findByRole('link', { name: 'Sign in' });
    },
    late: async (page) => {
      await flush(0);
      expect(page.banner()).toBe('');
      expect(libraryText()).toContain('Sign in to see your Library.');
      expect(libraryText()).not.toContain('Alice');
      const reads = page.feedReads();
      await flush(90_000);
      await waitFor(() => expect(page.feedReads()).toBeGreaterThan(reads));
    },
  };
}

const cases: Case[] = [
  {
    command: 'desktop_auth_get_session',
    // The start's read, then the read made again before the Library's own
    // (work for a person waits for it), which gets no answer either.
    deadline: 40_000,
    rejection: 'could not read the keyring',
    wrongShape: 42,
    atOpen: true,
    reach: async () => {},
    told: {
      rejects: 'Could not read your sign-in on this computer: could not read the keyring.',
      'never answers': `Could not read your sign-in on this computer: ${NO_ANSWER}.`,
      'answers the wrong shape': 'Sign in to see your Library.',
    },
    // Once the keyring answers, "Try again" shows the Library.
    after: async (page, fault) => {
      if (fault === 'answers the wrong shape') return;
      page.desktop.on('desktop_auth_get_session', alice);
      // A read the Library made again meanwhile (a pass changed the list)
      // has ended by then, and may have found Alice already.
      await flush(20_000);
      const again = screen.queryByRole('button', { name: 'Try again' });
      if (again) await page.user.click(again);
      expect(await screen.findByText("Alice's notes on rivers")).toBeDefined();
      expect(await screen.findByRole('button', { name: 'Alice' })).toBeDefined();
    },
    movesOn: async () => {
      await flush(40_000);
      await screen.findByText(`Could not read your sign-in on this computer: ${NO_ANSWER}.`);
    },
    // The read the page stopped waiting for answers after all: Alice is
    // signed in, and shown so.
    late: async () => {
      expect(await screen.findByText("Alice's notes on rivers")).toBeDefined();
      expect(await screen.findByRole('button', { name: 'Alice' })).toBeDefined();
    },
  },
  {
    command: 'desktop_list_library_items',
    deadline: 20_000,
    rejection: 'database disk image is malformed',
    wrongShape: { rows: [] },
    atOpen: true,
    reach: async () => {},
    told: Object.fromEntries(
      faults.map((fault) => [
        fault,
        'Could not reach Corvenly, and the copy of your Library on this computer did not answer. Check your connection and try again.',
      ]),
    ) as Record<Fault, string>,
    // Bob signs in while Alice's list read still runs; his answers at once.
    hold: (desktop) => {
      let release!: () => void;
      const gate = new Promise<void>((resolve) => (release = resolve));
      desktop.on('desktop_list_library_items', async (args) => {
        if (args.userId !== 'bob') await gate;
        return storeRows(rowsOf[args.userId as string] ?? [])(args);
      });
      return release;
    },
    movesOn: async (page) => {
      page.callback();
      expect(await screen.findByRole('button', { name: 'Bob' })).toBeDefined();
      expect(await screen.findByText("Bob's notes on mountains")).toBeDefined();
    },
    late: async () => {
      await flush(0);
      expect(libraryText()).toContain("Bob's notes on mountains");
      expect(libraryText()).not.toContain('Alice');
    },
  },
  {
    command: 'desktop_search_library_items',
    deadline: 20_000,
    rejection: 'no such table: items_fts',
    wrongShape: 'rows',
    ready: async () => {
      await screen.findByText("Alice's notes on rivers");
    },
    reach: (page) => typeSearch(page, 'rivers'),
    told: Object.fromEntries(faults.map((fault) => [fault, 'Could not search your Library on this computer.'])) as Record<Fault, string>,
    after: () => {
      expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('rivers');
    },
    // Alice signs out while her search runs.
    movesOn: async (page) => {
      await screen.findByText("Alice's notes on rivers");
      await typeSearch(page, 'rivers');
      await page.signOut();
    },
    late: async () => {
      await screen.findByText('to see your Library.', { exact: false });
      await flush(0);
      expect(libraryText()).not.toContain('Alice');
      expect(screen.queryByRole('list', { name: 'Search results' })).toBeNull();
      expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('');
    },
  },
  {
    command: 'desktop_auth_clear_session',
    deadline: 60_000,
    rejection: 'Failed to delete session from the keyring',
    // It went ahead: the keyring is empty after it.
    wrongShape: () => {
      keyringNow.session = null;
      return { done: 'maybe' };
    },
    reach: (page) => page.signOut(),
    told: {
      rejects: 'Could not sign out (Failed to delete session from the keyring). You are still signed in.',
      'never answers': `Could not sign out (${NO_ANSWER}). You are still signed in.`,
      // Any answer is the command's success.
      'answers the wrong shape': '',
    },
    after: async (page, fault) => {
      if (fault === 'answers the wrong shape') {
        expect(await within(screen.getByTestId('account-menu')).findByRole('link', { name: 'Sign in' })).toBeDefined();
        return;
      }
      // Still Alice, and the sign-out can be asked for again.
      await page.user.click(await screen.findByRole('button', { name: 'Alice' }));
      const item = await screen.findByRole('menuitem', { name: 'Sign out' });
      expect(item.hasAttribute('data-disabled')).toBe(false);
      await page.user.keyboard('{Escape}');
    },
    // The sign-out that did not answer holds no sign-in: Bob signs in.
    movesOn: async (page) => {
      await page.signOut();
      await flush(60_000);
      await screen.findByText(`Could not sign out (${NO_ANSWER}). You are still signed in.`, { exact: false });
      // Bob's sign-in clears Alice's data first; that clear waits its own
      // deadline on the same silent keyring, then Bob is signed in.
      page.callback();
      await flush(60_000);
      expect(await screen.findByRole('button', { name: 'Bob' })).toBeDefined();
    },
    // Alice's sign-out answering at last signs Bob out of nothing.
    late: async () => {
      await flush(0);
      expect(screen.getByRole('button', { name: 'Bob' })).toBeDefined();
      expect(await screen.findByText("Bob's notes on mountains")).toBeDefined();
    },
  },
  {
    command: 'desktop_get_status',
    deadline: 20_000,
    rejection: 'store is locked',
    wrongShape: 'status',
    reach: async (page) => page.show('settings'),
    told: {
      rejects: 'Could not read your folders on this computer: store is locked.',
      'never answers': `Could not read your folders on this computer: ${NO_ANSWER}.`,
      'answers the wrong shape': `Could not read your folders on this computer: ${UNREADABLE}.`,
    },
    // Nothing empty stands in for the folders; "Try again" shows them.
    after: async (page) => {
      expect(screen.queryByLabelText('Markdown folder')).toBeNull();
      page.desktop.on('desktop_get_status', { vault: { enabled: true, vault_root_path: '/home/p/Corvenly', watched_intake_path: null } });
      await page.user.click(screen.getByRole('button', { name: 'Try again' }));
      expect(((await screen.findByLabelText('Markdown folder')) as HTMLInputElement).value).toBe('/home/p/Corvenly');
    },
    // Back to the Library before the card's read answers.
    movesOn: async (page) => {
      page.show('settings');
      await waitFor(() => expect(page.desktop.callsOf('desktop_get_status').length).toBeGreaterThan(1));
      page.show('library');
    },
    late: async (page) => {
      await flush(0);
      expect(page.banner()).toBe('');
      page.show('settings');
      expect(((await screen.findByLabelText('Markdown folder')) as HTMLInputElement).value).toBe('/home/p/Corvenly');
    },
  },
  {
    command: 'desktop_set_vault_config',
    deadline: 20_000,
    rejection: 'Choose a Markdown folder that is not inside the watched folder.',
    wrongShape: 'saved',
    ready: async (page) => {
      page.show('settings');
      await screen.findByLabelText('Watched folder');
    },
    reach: async (page) => {
      const field = screen.getByLabelText('Watched folder');
      await page.user.clear(field);
      await page.user.type(field, '/home/p/New inbox');
      await page.user.click(screen.getByRole('button', { name: 'Save folders' }));
    },
    told: {
      rejects: 'Choose a Markdown folder that is not inside the watched folder.',
      'never answers': `${NO_ANSWER}.`,
      'answers the wrong shape': `${UNREADABLE}.`,
    },
    after: () => {
      expect((screen.getByLabelText('Watched folder') as HTMLInputElement).value).toBe('/home/p/New inbox');
      expect(screen.getByRole('button', { name: 'Save folders' }).hasAttribute('aria-disabled')).toBe(false);
    },
    movesOn: async (page) => {
      page.show('settings');
      await screen.findByLabelText('Watched folder');
      await page.user.click(screen.getByRole('button', { name: 'Save folders' }));
      page.show('library');
    },
    late: async (page) => {
      await flush(0);
      page.show('settings');
      expect(((await screen.findByLabelText('Watched folder')) as HTMLInputElement).value).toBe('/home/p/Inbox');
    },
  },
  passCase('desktop_apply_changes_and_hydrate', 60_000, 'database or disk is full', 'applied', {
    rejects: 'Could not update your Library on this computer: database or disk is full.',
    'never answers': `Could not update your Library on this computer: ${NO_ANSWER}.`,
    'answers the wrong shape': 'Synced 1 Library changes. Added 0 files from your watched folder.',
  }),
  passCase('desktop_get_mirror_fingerprints', 20_000, 'database is locked', { rows: [] }, {
    rejects: 'Could not check your Library on this computer for changes: database is locked.',
    'never answers': `Could not check your Library on this computer for changes: ${NO_ANSWER}.`,
    'answers the wrong shape': `Could not check your Library on this computer for changes: ${UNREADABLE}.`,
  }),
  passCase('desktop_vault_remove', 60_000, 'read-only file system', 'removed', {
    rejects: 'Could not update your Markdown folder: read-only file system.',
    'never answers': `Could not update your Markdown folder: ${NO_ANSWER}.`,
    'answers the wrong shape': 'Synced 1 Library changes. Added 0 files from your watched folder.',
  }),
  passCase('desktop_intake_pass', 120_000, 'the watched folder is out of reach', 'summary', {
    rejects: 'Could not check your watched folder: the watched folder is out of reach.',
    'never answers': `Could not check your watched folder: ${NO_ANSWER}.`,
    'answers the wrong shape': `Could not check your watched folder: ${UNREADABLE}.`,
  }),
  {
    command: 'desktop_auth_verify_deep_link',
    deadline: 20_000,
    rejection: 'PKCE state mismatch on auth callback',
    wrongShape: 'verified',
    reach: async (page) => page.callback(),
    told: {
      rejects: 'Sign-in did not complete (PKCE state mismatch on auth callback). Try again.',
      'never answers': `Sign-in did not complete (${NO_ANSWER}). Try again.`,
      'answers the wrong shape': 'Sign-in did not complete (Invalid or expired desktop authentication callback). Try again.',
    },
    after: () => {
      expect(screen.getByRole('button', { name: 'Alice' })).toBeDefined();
    },
    // The page stopped waiting: a verification that answers later signs
    // nobody in.
    movesOn: async (page) => {
      page.callback();
      await flush(20_000);
      await screen.findByText(`Sign-in did not complete (${NO_ANSWER}). Try again.`, { exact: false });
    },
    late: async (page) => {
      await flush(0);
      expect(screen.getByRole('button', { name: 'Alice' })).toBeDefined();
      expect(page.api.requestsTo('/api/auth/desktop-code-exchange')).toEqual([]);
    },
  },
];

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, shouldAdvanceTime: true });
  // The frame logs a failed sign-out; that is the point of some rows.
  const log = console.error.bind(console);
  vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => {
    if (args[0] !== '[logout] desktop sign-out failed') log(...args);
  });
});
afterEach(() => {
  vi.useRealTimers();
});

describe.each(cases)('$command', (row) => {
  it.each(faults)('%s: the person is told, and nothing else is held', { timeout: 60000 }, async (fault) => {
    const inject = (desktop: FakeDesktop) => {
      if (fault === 'rejects') desktop.reject(row.command, row.rejection);
      if (fault === 'never answers') desktop.on(row.command, neverAnswers);
      if (fault === 'answers the wrong shape') desktop.on(row.command, row.wrongShape);
    };
    const page = await openPage(row.atOpen ? inject : undefined);
    await row.ready?.(page);
    if (!row.atOpen) inject(page.desktop);
    await row.reach(page);
    if (fault === 'never answers') await flush(row.deadline);
    const told = row.told[fault];
    if (told) await waitFor(() => expect(document.body.textContent).toContain(told));
    await row.after?.(page, fault);
  });

  it('answers after the person moved on: nothing of it shows', { timeout: 60000 }, async () => {
    let release = () => {};
    const hold = (desktop: FakeDesktop) => (release = row.hold ? row.hold(desktop) : desktop.hold(row.command));
    const page = await openPage(row.atOpen ? hold : undefined);
    if (!row.atOpen) hold(page.desktop);
    await row.movesOn(page);
    release();
    await row.late(page);
  });
});
