// One table over the sign-in boundary: each thing the page does for a person
// (a read and its pages, a search, a cached answer and the start-up preload,
// a Markdown write, a watched-folder upload, a quick-capture save, a session
// save, the folder card, the keyring warning) begun for Alice, and landing
// before, during or after her sign-out, a switch to Bob, or her sign-out and
// then Bob's sign-in. After each row nothing of Alice is on screen, in her
// folders, in the store or sent to the service for the next person, and
// nobody who signed out is signed in.
//
// The computer: a store whose sign-in generation moves at each sign-out and
// each sign-in of another person, and which refuses a command carrying an
// older one (as the native side does, at the moment of the effect). The
// service: answers by the token a request carries.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { FakeDesktop, Rejection, searchRows, storeRows } from '../test/fakeDesktop';
import { FakeApi, json, serviceItem, type RecordedRequest } from '../test/fakeApi';
import { freshPage } from '../test/freshPage';

const API = 'https://api.example.test';
const SIGNED_OUT_SINCE = 'Signed out since this was sent; nothing was changed.';
const NOW_S = Math.floor(Date.now() / 1000);
const alice = { token: 'tok-a', user_id: 'alice', email: null, name: 'Alice', picture: null, expires_at: NOW_S + 86400 };
const bob = { token: 'tok-b', user_id: 'bob', email: null, name: 'Bob', picture: null, expires_at: NOW_S + 86400 };
const PERSON_OF_TOKEN: Record<string, string> = { 'tok-a': 'alice', 'tok-a2': 'alice', 'tok-a3': 'alice', 'tok-b': 'bob' };

const row = (person: string, at: number) => ({
  id: `${person}-${at}`,
  title: `${person} notes ${at}`,
  content: `text of ${person}`,
  saved_at: `2026-02-${String(28 - (at % 28)).padStart(2, '0')}T00:00:00Z`,
});
const ROWS: Record<string, ReturnType<typeof row>[]> = {
  alice: Array.from({ length: 60 }, (_, at) => row('alice', at + 1)),
  bob: [row('bob', 1)],
};
const LIST_KEY = '/api/v2/saved/items?limit=50&offset=0';
const CACHED: Record<string, { cache_key: string; body_json: string; updated_at_ms: number }[]> = {
  alice: [{ cache_key: LIST_KEY, body_json: JSON.stringify({ items: [{ id: 'alice-c', title: 'cached for alice' }], total: 1 }), updated_at_ms: 1 }],
  bob: [],
};

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 10)));

type Hold = { name: string; match: (args: Record<string, unknown>) => boolean; gate: Promise<void> };

// What the store took, and under which generation.
interface Accepted {
  name: string;
  generation: number;
  args: Record<string, unknown>;
}

function computer() {
  let generation = 1;
  let keyring: Record<string, unknown> | null = { ...alice };
  const accepted: Accepted[] = [];
  const holds: Hold[] = [];
  const intake = { files: false };
  const person = (args: Record<string, unknown>) =>
    typeof args.userId === 'string' && args.userId !== '' ? args.userId : ((keyring?.user_id as string | undefined) ?? '');
  const desktop = new FakeDesktop();
  // A command of a person's: waits for what holds it, then is refused when
  // sent under an earlier sign-in, at the moment it takes effect.
  const command = (name: string, answer: (args: Record<string, unknown>) => unknown, write = false) =>
    desktop.on(name, async (args) => {
      for (const hold of holds.filter((held) => held.name === name && held.match(args))) await hold.gate;
      if (typeof args.signInGeneration === 'number' && args.signInGeneration !== generation) throw new Rejection(SIGNED_OUT_SINCE);
      if (write) accepted.push({ name, generation, args });
      return answer(args);
    });
  // Every sign-in command's answer says the generation and who is signed in.
  const members = () => ({ sign_in_generation: generation, signed_in_user: (keyring?.user_id as string | undefined) ?? null });
  command('desktop_auth_get_session', () => ({ ...(keyring ?? {}), ...members() }));
  command('desktop_auth_set_session', (args) => {
    const session = args.session as Record<string, unknown>;
    if (keyring?.user_id !== session.user_id) generation += 1;
    keyring = session;
    accepted.push({ name: 'desktop_auth_set_session', generation, args });
    return { ...session, ...members() };
  });
  // The sign-out's mark moves the generation at once; the keyring's delete
  // and the rows' clearing follow (held in a `during` row).
  desktop.on('desktop_auth_clear_session', async () => {
    generation += 1;
    for (const held of holds.filter((entry) => entry.name === 'desktop_auth_clear_session')) await held.gate;
    keyring = null;
    return members();
  });
  command('desktop_auth_verify_deep_link', () => ({ code: 'alice-code', code_verifier: 'v', ...members() }));
  command('desktop_list_library_items', (args) => storeRows(ROWS[person(args)] ?? [])(args));
  command('desktop_search_library_items', (args) => searchRows((ROWS[person(args)] ?? []).slice(0, 3))(args));
  command('desktop_get_library_item', () => null);
  command('desktop_get_all_api_cache', (args) => CACHED[person(args)] ?? []);
  command('desktop_put_api_cache', () => null, true);
  command('desktop_apply_changes_and_hydrate', (args) => ({
    upserted_count: (args.hydratedItems as unknown[]).length,
    deleted_count: 0,
    committed_cursor: null,
  }), true);
  command('desktop_get_mirror_fingerprints', () => []);
  command('desktop_get_status', () => ({
    version: '1.0.0',
    vault: { enabled: true, vault_root_path: '/home/p/Corvenly', watched_intake_path: '/home/p/Inbox' },
    sync_cursor: keyring ? `c-${keyring.user_id as string}` : null,
    local_item_count: keyring ? (ROWS[keyring.user_id as string]?.length ?? 0) : 0,
    intake: null,
  }));
  command('desktop_set_vault_config', (args) => args.config);
  command('desktop_vault_tracked_item_ids', () => []);
  command('desktop_list_kept_item_ids', (args) => (ROWS[person(args)] ?? []).map((item) => item.id));
  command('desktop_vault_remove', () => ({ removed: 0, left_edited: [] }), true);
  command('desktop_vault_write', (args) => ({
    written: (args.documents as unknown[]).length,
    unchanged: 0,
    left_edited: [],
    left_existing: [],
    errors: [],
  }), true);
  // Alice's watched folder holds her files; what the pass uploads goes with
  // the token it was given.
  command('desktop_intake_pass', () =>
    intake.files
      ? {
          busy: false,
          saved: [{ file_name: 'alice-notes.pdf' }],
          skipped: [{ file_name: 'alice-draft.tmp', reason: 'not a file Corvenly reads' }],
          failed: [],
          blocked: [],
          waiting: 0,
          error: null,
        }
      : { busy: false, saved: [], skipped: [], failed: [], blocked: [], waiting: 0, error: null },
  true);
  desktop.on('desktop_delete_api_cache_prefix', 0);
  desktop.on('desktop_get_update_status', { state: 'up_to_date', current_version: '1.0.0', current_build: 1 });
  desktop.install({ isDesktop: true, apiOrigin: API });

  // Holds `name` (those calls `match` picks) until the release.
  const hold = (name: string, match: (args: Record<string, unknown>) => boolean = () => true) => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const entry = { name, match, gate };
    holds.push(entry);
    return () => {
      holds.splice(holds.indexOf(entry), 1);
      release();
    };
  };
  return {
    desktop,
    accepted,
    hold,
    intake,
    generation: () => generation,
    keyring: () => keyring,
  };
}

function tokenOf(request: RecordedRequest): string | null {
  return request.headers.authorization?.replace(/^Bearer /, '') ?? null;
}

function service() {
  const whose = (request: RecordedRequest) => PERSON_OF_TOKEN[tokenOf(request) ?? ''] ?? null;
  return new FakeApi()
    .on('GET', /\/api\//, () => {
      throw new TypeError('Load failed');
    })
    .on('GET', /\/api\/v2\/saved\/items\/[^/?]+/, (request) => {
      const id = decodeURIComponent(new URL(request.url, API).pathname.split('/').pop() ?? '');
      const person = whose(request);
      return person && id.startsWith(person) ? json(serviceItem(id, { title: `notes of ${person}` })) : json({ detail: 'not found' }, 404);
    })
    .on('GET', '/api/v2/trails', (request) => (whose(request) ? json([`trail of ${whose(request)}`]) : json({}, 401)))
    // The save the quick-capture row waits on fails, so that its end has
    // words to say.
    .on('POST', '/api/v2/saved/items', () => json({ detail: 'busy' }, 500))
    .on('POST', '/api/v2/changes/portable', (request) => {
      const person = whose(request);
      if (!person) return json({}, 401);
      const ids = JSON.parse(request.body ?? '{}').item_ids as string[];
      return json({ documents: ids.map((id) => ({ item_id: id, relative_path: `${id}.md`, markdown: `# notes of ${person}` })), skipped: [] });
    })
    .on('POST', '/api/auth/desktop-code-exchange', json({ token: 'tok-a3', user: { sub: 'alice', name: 'Alice' } }))
    .on('GET', '/api/auth/desktop-config', json({}, 404))
    .on('POST', '/api/session/logout', json({}))
    .install();
}

async function alicePage() {
  const machine = computer();
  const api = service();
  const { runtime, bridge } = await freshPage();
  bridge.installDesktopFetchAccelerator();
  await bridge.loadDesktopAuthSession();
  const banner = await import('./frame/banner');
  const { BannerView } = await import('./frame/BannerView');
  return { machine, api, runtime, bridge, banner, BannerView };
}

type Page = Awaited<ReturnType<typeof alicePage>>;

interface Effect {
  name: string;
  // Starts the effect for Alice up to its held step; answers the release.
  begin: (page: Page) => Promise<() => Promise<void>>;
  // What is still to hold after the row, beyond the common checks.
  check?: (page: Page, change: Change, when: When) => Promise<void> | void;
}

const ALICE_LINK = 'https://alice.example/notes';

const effects: Effect[] = [
  {
    name: 'a later page of the Library list, read again after a pass',
    begin: async (page) => {
      const { LibraryPage } = await import('./frame/LibraryPage');
      render(<LibraryPage />);
      await screen.findByText('alice notes 1');
      await userEvent.click(screen.getByRole('button', { name: 'Show more' }));
      await screen.findByText('alice notes 60');
      const release = page.machine.hold('desktop_list_library_items', (args) => args.userId === 'alice' && args.offset === 50);
      act(() => page.bridge.invalidateDesktopHotCache());
      await waitFor(() =>
        expect(page.machine.desktop.callsOf('desktop_list_library_items').at(-1)).toMatchObject({ userId: 'alice', offset: 50 }),
      );
      return async () => release();
    },
    check: (_page, change) => {
      expect(screen.getByTestId('library-page').textContent).toContain(change === 'sign-out' ? 'Sign in to see your Library.' : 'bob notes 1');
    },
  },
  {
    name: 'an item read',
    begin: async (page) => {
      const release = page.api.hold('GET', /\/api\/v2\/saved\/items\/alice-1/);
      const reading = page.bridge.desktopGetItem('alice-1').catch(() => null);
      await waitFor(() => expect(page.api.requestsTo('/api/v2/saved/items/alice-1')).toHaveLength(1));
      return async () => {
        release();
        await reading;
      };
    },
  },
  {
    name: 'a search of the copy on this computer',
    begin: async (page) => {
      const { LibraryPage } = await import('./frame/LibraryPage');
      render(<LibraryPage />);
      await screen.findByText('alice notes 1');
      const release = page.machine.hold('desktop_search_library_items');
      await userEvent.type(screen.getByRole('searchbox', { name: 'Search your Library' }), 'notes');
      await waitFor(() => expect(page.machine.desktop.callsOf('desktop_search_library_items')).toHaveLength(1));
      return async () => release();
    },
    check: () => {
      expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('');
    },
  },
  {
    name: 'an answer the page keeps in its cache',
    begin: async (page) => {
      const release = page.api.hold('GET', '/api/v2/trails');
      const reading = fetch('/api/v2/trails').catch(() => null);
      await waitFor(() => expect(page.api.requestsTo('/api/v2/trails')).toHaveLength(1));
      return async () => {
        release();
        await reading;
      };
    },
  },
  {
    name: "the start-up preload of the store's cache",
    begin: async (page) => {
      const release = page.machine.hold('desktop_get_all_api_cache');
      const preload = page.bridge.loadDesktopSqliteCacheIntoMemory();
      await waitFor(() => expect(page.machine.desktop.callsOf('desktop_get_all_api_cache')).toHaveLength(1));
      return async () => {
        release();
        await preload;
      };
    },
  },
  {
    name: 'a Markdown write of a pass',
    begin: async (page) => {
      const release = page.api.hold('POST', '/api/v2/changes/portable');
      const pass = page.bridge.runMarkdownFolderPass({
        hydrated: [{ id: 'alice-1', custody_state: 'kept' }],
        deleted: [],
        inventoryCompared: false,
      });
      await waitFor(() => expect(page.api.requestsTo('/api/v2/changes/portable')).toHaveLength(1));
      return async () => {
        release();
        await pass;
      };
    },
  },
  {
    name: 'a watched-folder upload',
    begin: async (page) => {
      page.machine.intake.files = true;
      const release = page.machine.hold('desktop_intake_pass');
      const pass = page.bridge.ingestDesktopWatchedFolder().catch(() => null);
      await waitFor(() => expect(page.machine.desktop.callsOf('desktop_intake_pass')).toHaveLength(1));
      return async () => {
        release();
        await pass;
      };
    },
  },
  {
    name: 'a quick-capture save, the dialog closed while it waits',
    begin: async (page) => {
      const { QuickCaptureHost } = await import('./quickCapture/QuickCaptureHost');
      const { useQuickCaptureStore } = await import('./quickCapture/store');
      const daemon = await import('./daemon/useDesktopRuntimeDaemon');
      vi.spyOn(daemon, 'startDesktopRuntimeDaemon').mockReturnValue(() => {});
      render(
        <>
          <QuickCaptureHost showBanner={page.banner.showBanner} takeBackBanner={page.banner.takeBackBanner} />
          <page.BannerView />
        </>,
      );
      act(() => useQuickCaptureStore.getState().open());
      fireEvent.change(await screen.findByLabelText('Link'), { target: { value: ALICE_LINK } });
      const release = page.api.hold('POST', '/api/v2/saved/items');
      await userEvent.click(screen.getByRole('button', { name: 'Save' }));
      await waitFor(() => expect(page.api.requestsTo('/api/v2/saved/items')).toHaveLength(1));
      await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
      return async () => {
        release();
        await settle();
      };
    },
    check: async (page) => {
      const { useQuickCaptureStore } = await import('./quickCapture/store');
      act(() => useQuickCaptureStore.getState().open());
      expect(((await screen.findByLabelText('Link')) as HTMLInputElement).value).toBe('');
      expect(screen.queryByRole('button', { name: 'Saving…' })).toBeNull();
      expect(page.api.requestsTo('/api/v2/saved/items')).toHaveLength(1);
      act(() => useQuickCaptureStore.getState().close());
    },
  },
  {
    name: 'a sign-in whose code exchange waits',
    begin: async (page) => {
      const release = page.api.hold('POST', '/api/auth/desktop-code-exchange');
      const signingIn = page.bridge.completeDesktopDeepLinkAuth('corvenly://auth-callback?code=alice-code&state=s').catch(() => null);
      await waitFor(() => expect(page.api.requestsTo('/api/auth/desktop-code-exchange')).toHaveLength(1));
      return async () => {
        release();
        await signingIn;
      };
    },
  },
  {
    name: '"Check folder now" on the folder card',
    begin: async (page) => {
      const { DesktopFoldersCard } = await import('./frame/DesktopFoldersCard');
      render(
        <>
          <DesktopFoldersCard showBanner={page.banner.showBanner} />
          <page.BannerView />
        </>,
      );
      await screen.findByText(/^60 items on this computer/);
      page.machine.intake.files = true;
      const release = page.machine.hold('desktop_intake_pass');
      await userEvent.click(screen.getByRole('button', { name: 'Check folder now' }));
      await waitFor(() => expect(page.machine.desktop.callsOf('desktop_intake_pass')).toHaveLength(1));
      return async () => {
        release();
        await settle();
      };
    },
    check: async (_page, change) => {
      const count = change === 'sign-out' ? 0 : ROWS.bob.length;
      await waitFor(() => expect(screen.getByTestId('folders-card-footer').textContent).toMatch(new RegExp(`^${count} items on this computer`)));
      expect(screen.queryByText(/Added 1 file/)).toBeNull();
    },
  },
  {
    name: '"Sync now" asked again while a pass runs',
    begin: async (page) => {
      const { startDesktopRuntimeDaemon, ALREADY_SYNCING } = await import('./daemon/useDesktopRuntimeDaemon');
      render(<page.BannerView />);
      stopDaemon = startDesktopRuntimeDaemon({
        openQuickCapture: () => {},
        showBanner: page.banner.showBanner,
        takeBackBanner: page.banner.takeBackBanner,
      });
      const release = page.machine.hold('desktop_intake_pass');
      window.dispatchEvent(new Event('corvenly:sync-now'));
      await waitFor(() => expect(page.machine.desktop.callsOf('desktop_intake_pass')).toHaveLength(1));
      window.dispatchEvent(new Event('corvenly:sync-now'));
      await screen.findByText(ALREADY_SYNCING);
      return async () => {
        release();
        await settle();
      };
    },
    check: async () => {
      const { ALREADY_SYNCING, UP_TO_DATE } = await import('./daemon/useDesktopRuntimeDaemon');
      // What was said of Alice's pass is not said to whoever comes next.
      expect(screen.queryByText(ALREADY_SYNCING)).toBeNull();
      expect(screen.queryByText(UP_TO_DATE)).toBeNull();
      expect(screen.queryByText(/^Synced /)).toBeNull();
    },
  },
  {
    name: 'the keyring warning, the keyring answering after the page stopped waiting',
    begin: async (page) => {
      vi.useFakeTimers({ shouldAdvanceTime: true });
      const { startDesktopRuntimeDaemon, KEYRING_WARNING } = await import('./daemon/useDesktopRuntimeDaemon');
      render(<page.BannerView />);
      const stop = startDesktopRuntimeDaemon({
        openQuickCapture: () => {},
        showBanner: page.banner.showBanner,
        takeBackBanner: page.banner.takeBackBanner,
      });
      stopDaemon = stop;
      // The service refreshes Alice's token; the keyring does not answer
      // the save within the page's wait.
      page.api.on('GET', '/api/v2/trails', json(['trail of alice'], 200, { 'X-Auth-Token': 'tok-a2' }));
      const release = page.machine.hold('desktop_auth_set_session', (args) => (args.session as { token?: string }).token === 'tok-a2');
      await fetch('/api/v2/trails');
      await act(() => vi.advanceTimersByTimeAsync(20_000));
      await screen.findByText(KEYRING_WARNING);
      return async () => {
        release();
        await settle();
      };
    },
    check: async () => {
      const { KEYRING_WARNING } = await import('./daemon/useDesktopRuntimeDaemon');
      expect(screen.queryByText(KEYRING_WARNING)).toBeNull();
    },
  },
];

let stopDaemon: (() => void) | null = null;
afterEach(() => {
  stopDaemon?.();
  stopDaemon = null;
  vi.useRealTimers();
});

type Change = 'sign-out' | 'switch' | 'sign-out, then Bob signs in';
type When = 'before' | 'during' | 'after';
const changes: Change[] = ['sign-out', 'switch', 'sign-out, then Bob signs in'];
const whens: When[] = ['before', 'during', 'after'];

// The change, with its native clear held when `during` is given: the effect
// lands while it runs.
async function makeChange(page: Page, change: Change, during?: () => Promise<void>) {
  const releaseClear = during ? page.machine.hold('desktop_auth_clear_session') : null;
  const first = change === 'switch' ? page.bridge.setDesktopAuthSession(bob) : page.bridge.logoutDesktopSession();
  if (during && releaseClear) {
    await settle();
    await during();
    await settle();
    releaseClear();
  }
  await act(async () => {
    await first;
  });
  if (change === 'sign-out, then Bob signs in') await act(async () => void (await page.bridge.setDesktopAuthSession(bob)));
}

const rows = effects.flatMap((effect) =>
  changes.flatMap((change) => whens.map((when) => ({ name: `${effect.name}, ${change}, landing ${when}`, effect, change, when }))),
);

describe('nothing of one person reaches the next', () => {
  it.each(rows)('$name', async ({ effect, change, when }) => {
    const page = await alicePage();
    const aliceGeneration = page.machine.generation();
    const release = await effect.begin(page);
    if (when === 'before') await release();
    const sentBefore = page.api.requests.length;
    await makeChange(page, change, when === 'during' ? release : undefined);
    if (when === 'after') await release();
    await settle();

    // Nobody signed in who signed out.
    const next = change === 'sign-out' ? null : bob;
    expect(page.bridge.getDesktopAuthSession()?.user_id ?? null).toBe(next?.user_id ?? null);
    expect(page.machine.keyring()?.user_id ?? null).toBe(next?.user_id ?? null);
    expect(page.runtime.peekDesktopAuthToken()).toBe(next?.token ?? null);
    // Nothing of Alice on screen: no words, no typed text.
    expect(document.body.textContent ?? '').not.toMatch(/alice/i);
    for (const field of document.querySelectorAll('input')) expect(field.value).not.toMatch(/alice/i);
    // Nor held in memory for the next person.
    const held = [
      page.bridge.getDesktopApiCache('/api/v2/trails'),
      page.bridge.getDesktopApiCache(LIST_KEY),
      page.runtime.peekDesktopHotItem('alice-1'),
      page.runtime.peekDesktopHotList('limit=50&offset=0'),
      page.runtime.peekDesktopHotList('limit=50&offset=50'),
    ];
    expect(JSON.stringify(held)).not.toMatch(/alice/i);
    // Nothing of hers taken by the store (her folders among it) once she
    // signed out.
    const taken = page.machine.accepted.filter((entry) => entry.generation !== aliceGeneration);
    expect(taken.filter((entry) => /alice|tok-a/.test(JSON.stringify(entry.args)))).toEqual([]);
    // Nor sent to the service after the change began, but for the end of
    // her own session there.
    const sent = page.api.requests.slice(sentBefore).filter((request) => !request.url.endsWith('/api/session/logout'));
    expect(sent.filter((request) => /alice|tok-a/.test(JSON.stringify([request.url, request.body, request.headers])))).toEqual([]);
    await effect.check?.(page, change, when);
  });
});
