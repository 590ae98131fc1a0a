import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { FakeDesktop, searchRows, storeRows } from '../../test/fakeDesktop';
import { FakeApi, json, type RecordedRequest } from '../../test/fakeApi';
import { toLocalSearchQuery } from './savedItemsApi';

const rows = [
  { id: 'a', title: 'Rivers of the north', content: 'x', saved_at: '2026-02-03T09:00:00Z' },
  { id: 'b', title: '', content: 'y', saved_at: '2026-01-15T09:00:00Z' },
];

const alice = { token: 'tok-a', user_id: 'alice', email: 'alice@example.test', name: 'Alice', picture: null, expires_at_ms: 0 };

// Each test is a page of its own: the bridge holds the session and the lists
// of the page's life.
async function freshLibraryPage() {
  vi.resetModules();
  return (await import('./LibraryPage')).LibraryPage;
}

describe('toLocalSearchQuery', () => {
  it.each([
    ['rivers', '"rivers"*'],
    ['  rivers   north ', '"rivers" "north"*'],
    ['say "hi"', '"say" """hi"""*'],
    ['a-b NOT c:d', '"a-b" "NOT" "c:d"*'],
    // A NUL inside a quoted word ends the full-text query ("unterminated string").
    ['rivers\u0000north', '"rivers" "north"*'],
    ['\u0000', ''],
    ['   ', ''],
  ])('%j -> %j', (typed, query) => expect(toLocalSearchQuery(typed)).toBe(query));
});

describe('LibraryPage', () => {
  it('offline inside the shell: lists the mirror with saved dates, and searches it locally', async () => {
    const LibraryPage = await freshLibraryPage();
    const desktop = new FakeDesktop()
      .on('desktop_list_library_items', storeRows(rows))
      .on('desktop_search_library_items', searchRows([rows[0]]))
      .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    new FakeApi()
      .on('GET', /\/api\//, () => {
        throw new TypeError('Load failed');
      })
      .install();
    render(<LibraryPage />);
    const list = await screen.findByRole('list', { name: 'Saved items' });
    const entries = within(list).getAllByRole('listitem');
    expect(entries.map((entry) => entry.querySelector('.library-title')?.textContent)).toEqual(['Rivers of the north', 'Untitled']);
    expect(entries[0].querySelector('time')?.getAttribute('dateTime')).toBe('2026-02-03T09:00:00Z');
    expect(entries[0].textContent).toContain('Saved ');

    await userEvent.type(screen.getByRole('searchbox', { name: 'Search your Library' }), 'riv');
    const results = await screen.findByRole('list', { name: 'Search results' });
    expect(within(results).getByText('Rivers of the north')).toBeDefined();
    expect(screen.getByRole('status').textContent).toBe('1 item found');
    expect(desktop.callsOf('desktop_search_library_items').at(-1)).toEqual({ query: '"riv"*', limit: 200, withMore: true });

    await userEvent.clear(screen.getByRole('searchbox'));
    expect(await screen.findByRole('list', { name: 'Saved items' })).toBeDefined();
  });

  it('a search that finds more than it can show says so', async () => {
    const LibraryPage = await freshLibraryPage();
    const found = Array.from({ length: 350 }, (_, n) => ({ id: 'f' + n, title: 'Found ' + n, content: 'x' }));
    new FakeDesktop()
      .on('desktop_list_library_items', storeRows(rows))
      .on('desktop_search_library_items', searchRows(found))
      .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    new FakeApi()
      .on('GET', /\/api\//, () => {
        throw new TypeError('Load failed');
      })
      .install();
    render(<LibraryPage />);
    await screen.findByRole('list', { name: 'Saved items' });
    await userEvent.type(screen.getByRole('searchbox', { name: 'Search your Library' }), 'fo');
    const results = await screen.findByRole('list', { name: 'Search results' });
    expect(within(results).getAllByRole('listitem')).toHaveLength(200);
    expect(screen.getByRole('status').textContent).toBe('More than 200 items found; showing the 200 that match best');
  });

  it('follows the background refresh of its list', async () => {
    const LibraryPage = await freshLibraryPage();
    new FakeDesktop().on('desktop_list_library_items', storeRows(rows)).install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    new FakeApi().on('GET', '/api/v2/saved/items', json({ items: [{ id: 'n', title: 'Newly saved', saved_at: '2026-03-01T08:00:00Z' }], total: 1 })).install();
    render(<LibraryPage />);
    expect(await screen.findByText('Newly saved')).toBeDefined();
    expect(screen.queryByText('Rivers of the north')).toBeNull();
  });

  it('an open list shows an item saved in quick capture', async () => {
    const LibraryPage = await freshLibraryPage();
    // The same page's modules as the fresh LibraryPage's.
    const daemon = await import('../daemon/useDesktopRuntimeDaemon');
    const { installDesktopFetchAccelerator } = await import('../bridge/install');
    const { QuickCaptureHost } = await import('../quickCapture/QuickCaptureHost');
    const { useQuickCaptureStore } = await import('../quickCapture/store');
    vi.spyOn(daemon, 'startDesktopRuntimeDaemon').mockReturnValue(() => {});
    new FakeDesktop().on('desktop_list_library_items', storeRows(rows)).install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    // The mirror has not synced the new item yet; the service lists it.
    let listed = rows;
    const saved = { id: 'n', title: 'Newly saved', content: 'z', saved_at: '2026-03-01T08:00:00Z' };
    const api = new FakeApi()
      .on('GET', '/api/v2/saved/items', () => json({ items: listed, total: listed.length }))
      .on('POST', '/api/v2/saved/items', () => {
        listed = [saved, ...rows];
        return json(saved, 201);
      })
      .install();
    installDesktopFetchAccelerator();
    render(
      <>
        <LibraryPage />
        <QuickCaptureHost showBanner={vi.fn()} />
      </>,
    );
    await screen.findByText('Rivers of the north');
    await waitFor(() => expect(api.requestsTo('/api/v2/saved/items')).toHaveLength(1));

    act(() => useQuickCaptureStore.getState().open());
    fireEvent.change(await screen.findByLabelText('Link'), { target: { value: 'https://example.com/n' } });
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('Newly saved')).toBeDefined();
  });

  it('in a browser: a plain request and no local search', async () => {
    const LibraryPage = await freshLibraryPage();
    const api = new FakeApi().on('GET', '/api/v2/saved/items', json({ items: rows, total: 2 })).install();
    render(<LibraryPage />);
    expect(await screen.findByText('Rivers of the north')).toBeDefined();
    expect(screen.queryByRole('searchbox')).toBeNull();
    expect(api.requests[0].url).toBe('/api/v2/saved/items?limit=50&offset=0');
  });

  // Where the list has nothing to show, it says why.
  const offline = () => {
    throw new TypeError('Load failed');
  };
  const signInLine = 'Sign in to see your Library.';
  const unreachable = 'Could not reach Corvenly. Check your connection and try again.';
  const failed = 'Could not load your Library. Check your connection and try again.';
  const empty = 'Nothing in your Library yet.';
  it.each([
    ['browser, signed out', null, () => json({ detail: 'Not authenticated' }, 401), signInLine],
    ['browser, service fails', null, () => json({ detail: 'no' }, 500), failed],
    ['browser, empty account', null, () => json({ items: [], total: 0 }), empty],
    ['shell, signed out', { session: null }, () => json({ detail: 'Not authenticated' }, 401), signInLine],
    ['shell, signed out and offline', { session: null }, offline, signInLine],
    ['shell, signed in, offline, nothing mirrored', { session: alice }, offline, unreachable],
    ['shell, signed in, token refused', { session: alice }, () => json({ detail: 'Not authenticated' }, 401), signInLine],
    ['shell, signed in, empty account', { session: alice }, () => json({ items: [], total: 0 }), empty],
  ])('%s', async (_, shell, answer, text) => {
    const LibraryPage = await freshLibraryPage();
    if (shell) {
      new FakeDesktop()
        .on('desktop_auth_get_session', shell.session)
        .on('desktop_list_library_items', storeRows([]))
        .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    }
    new FakeApi().on('GET', '/api/v2/saved/items', answer).install();
    render(<LibraryPage />);
    const page = screen.getByTestId('library-page');
    await waitFor(() => expect(page.querySelector('h1 ~ p, h1 ~ .try-again > p')?.textContent).toBe(text));
    if (text === signInLine) expect(screen.getByRole('link', { name: 'Sign in' }).getAttribute('href')).toBe('/login');
    if (text === unreachable || text === failed) expect(screen.getByRole('alert').textContent).toBe(text);
  });

  it('"Show more" reads the next pages until every item is listed', async () => {
    const LibraryPage = await freshLibraryPage();
    const many = Array.from({ length: 120 }, (_, at) => ({ id: `i${at}`, title: `Item ${at + 1}`, saved_at: '2026-01-01T00:00:00Z' }));
    const api = new FakeApi()
      .on('GET', '/api/v2/saved/items', (request) => {
        const query = new URL(request.url, 'http://page.invalid').searchParams;
        const offset = Number(query.get('offset'));
        const items = many.slice(offset, offset + Number(query.get('limit')));
        return json({ items, total: many.length, has_more: offset + items.length < many.length });
      })
      .install();
    render(<LibraryPage />);
    const titles = () => [...document.querySelectorAll('.library-title')].map((title) => title.textContent);
    await waitFor(() => expect(titles()).toHaveLength(50));
    expect(screen.getByText('120 items')).toBeDefined();
    const more = screen.getByRole('button', { name: 'Show more' });
    await userEvent.click(more);
    await waitFor(() => expect(titles()).toHaveLength(100));
    // The button stays and keeps the focus; with the last page it goes, and
    // the focus moves to the first row that page brought.
    expect(document.activeElement).toBe(more);
    await userEvent.click(screen.getByRole('button', { name: 'Show more' }));
    await waitFor(() => expect(titles()).toHaveLength(120));
    expect(titles()).toEqual(many.map((item) => item.title));
    expect(screen.queryByRole('button', { name: 'Show more' })).toBeNull();
    expect(document.activeElement?.textContent).toMatch(/^Item 101/);
    expect(api.requests.map((request) => request.url)).toEqual([
      '/api/v2/saved/items?limit=50&offset=0',
      '/api/v2/saved/items?limit=50&offset=50',
      '/api/v2/saved/items?limit=50&offset=100',
    ]);
  });

  it('offline inside the shell, "Show more" reads the next page from the mirror', async () => {
    const LibraryPage = await freshLibraryPage();
    const mirrored = Array.from({ length: 60 }, (_, at) => ({ id: `m${at}`, title: `Kept ${at + 1}`, saved_at: '2026-01-01T00:00:00Z' }));
    const desktop = new FakeDesktop()
      .on('desktop_auth_get_session', alice)
      .on('desktop_list_library_items', storeRows(mirrored))
      .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    new FakeApi().on('GET', /\/api\//, offline).install();
    render(<LibraryPage />);
    await screen.findByText('60 items');
    expect(document.querySelectorAll('.library-title')).toHaveLength(50);
    await userEvent.click(screen.getByRole('button', { name: 'Show more' }));
    await waitFor(() => expect(document.querySelectorAll('.library-title')).toHaveLength(60));
    expect(screen.getByText('Kept 60')).toBeDefined();
    expect(screen.queryByRole('button', { name: 'Show more' })).toBeNull();
    expect(desktop.callsOf('desktop_list_library_items').map(({ offset, limit }) => [offset, limit])).toEqual([
      [0, 50],
      [50, 50],
    ]);
  });

  it('offline, a copy larger than one read is counted whole by the store and paged past it', async () => {
    const LibraryPage = await freshLibraryPage();
    const bridge = await import('../bridge');
    const mirrored = Array.from({ length: 520 }, (_, at) => ({ id: `m${at}`, title: `Kept ${at + 1}`, content: 'x', saved_at: '2026-01-01T00:00:00Z' }));
    const desktop = new FakeDesktop()
      .on('desktop_auth_get_session', alice)
      .on('desktop_list_library_items', storeRows(mirrored))
      .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    new FakeApi().on('GET', /\/api\//, offline).install();
    render(<LibraryPage />);
    expect(await screen.findByText('520 items')).toBeDefined();
    // The eleventh page, past what one read of the copy held before.
    const fetcher = () => Promise.reject(new TypeError('Load failed'));
    const page = await bridge.desktopGetItems({ limit: 50, offset: 500 }, 'limit=50&offset=500', fetcher);
    expect(page.items.map((item) => item.title)).toEqual(mirrored.slice(500).map((item) => item.title));
    expect(page).toMatchObject({ total: 520, has_more: false });
    expect(desktop.callsOf('desktop_list_library_items').at(-1)).toMatchObject({ offset: 500, limit: 50 });
  });

  describe('nothing of the person before on screen after a sign-in change', () => {
    const bob = { token: 'tok-b', user_id: 'bob', email: null, name: 'Bob', picture: null, expires_at_ms: 0 };
    const mirrored: Record<string, typeof rows> = {
      alice: [{ id: 'a1', title: "Alice's notes on rivers", content: 'x', saved_at: '2026-02-03T09:00:00Z' }],
      bob: [{ id: 'b1', title: "Bob's notes on mountains", content: 'y', saved_at: '2026-02-04T09:00:00Z' }],
    };
    const text = () => screen.getByTestId('library-page').textContent ?? '';

    // The offline copy answers each read for the person it was sent for.
    async function signedInShell() {
      const LibraryPage = await freshLibraryPage();
      const bridge = await import('../bridge');
      const answer = (args: Record<string, unknown>) => mirrored[args.userId as string] ?? [];
      let keyring: unknown = alice;
      // Alice's reads answer when `late` says so.
      const late = { held: false, release: () => {} };
      const gate = new Promise<void>((resolve) => (late.release = resolve));
      const desktop = new FakeDesktop()
        .on('desktop_auth_get_session', () => keyring)
        .on('desktop_auth_set_session', (args) => (keyring = args.session))
        .on('desktop_auth_clear_session', () => (keyring = null))
        .on('desktop_list_library_items', async (args) => {
          if (late.held && args.userId === 'alice') await gate;
          return storeRows(answer(args))(args);
        })
        .on('desktop_search_library_items', searchRows(answer))
        .on('desktop_delete_api_cache_prefix', 0)
        .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
      new FakeApi().on('GET', /\/api\//, offline).on('POST', '/api/session/logout', json({})).install();
      await bridge.loadDesktopAuthSession();
      return { LibraryPage, bridge, desktop, late };
    }

    it.each([
      {
        name: "search results on screen go at a sign-out, with the text that found them",
        act: async ({ bridge }: Awaited<ReturnType<typeof signedInShell>>) => {
          await userEvent.type(screen.getByRole('searchbox', { name: 'Search your Library' }), 'rivers');
          await screen.findByRole('list', { name: 'Search results' });
          await act(() => bridge.logoutDesktopSession());
        },
        shown: 'Sign in to see your Library.',
      },
      {
        name: "a list read of Alice's that answers after she signed out and Bob signed in",
        act: async ({ bridge, desktop, late }: Awaited<ReturnType<typeof signedInShell>>) => {
          late.held = true;
          // A pass changed the mirror: the list is read again, for Alice.
          await act(() => bridge.invalidateDesktopHotCache());
          await waitFor(() => expect(desktop.callsOf('desktop_list_library_items').at(-1)).toMatchObject({ userId: 'alice' }));
          await act(() => bridge.logoutDesktopSession());
          await act(async () => void (await bridge.setDesktopAuthSession(bob)));
          await screen.findByText("Bob's notes on mountains");
          late.release();
        },
        shown: "Bob's notes on mountains",
      },
    ])('$name', async ({ act: change, shown }) => {
      const shell = await signedInShell();
      render(<shell.LibraryPage />);
      await screen.findByText("Alice's notes on rivers");
      await change(shell);
      await waitFor(() => expect(text()).toContain(shown));
      // Nor later, once every read answered.
      await new Promise((resolve) => setTimeout(resolve, 50));
      expect(text()).not.toContain('Alice');
      expect(screen.queryByRole('list', { name: 'Search results' })).toBeNull();
      expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('');
    });
  });

  describe('after a sync pass or a background refresh, without a change of view', () => {
    type Row = { id: string; title: string; content: string; saved_at: string };
    const entry = (id: string, title: string): Row => ({ id, title, content: 'text of ' + id, saved_at: '2026-01-01T00:00:00Z' });
    const titles = () => [...document.querySelectorAll('.library-title')].map((title) => title.textContent);

    function pageOf(items: Row[], request: RecordedRequest) {
      const query = new URL(request.url, 'http://page.invalid').searchParams;
      const offset = Number(query.get('offset') ?? 0);
      const slice = items.slice(offset, offset + Number(query.get('limit') ?? 50));
      return json({ items: slice, total: items.length, has_more: offset + slice.length < items.length });
    }

    // A shell whose mirror takes what a pass applies, and a service whose
    // Library the test changes: its feed names every item added since.
    function syncedShell(synced: Row[]) {
      const mirror = new Map(synced.map((row) => [row.id, row]));
      const service = { items: [...synced], events: [] as { seq: number; event_type: string; item_id: string; timestamp: string }[] };
      const desktop = new FakeDesktop()
        .on('desktop_auth_get_session', alice)
        .on('desktop_list_library_items', storeRows(() => [...mirror.values()].reverse()))
        .on('desktop_apply_changes_and_hydrate', (args: Record<string, unknown>) => {
          const items = args.hydratedItems as Row[];
          for (const item of items) mirror.set(item.id, item);
          return { upserted_count: items.length, deleted_count: 0, committed_cursor: null };
        })
        .on('desktop_get_status', { vault: { enabled: false, vault_root_path: null, watched_intake_path: null } })
        .on('desktop_get_all_api_cache', [])
        .on('desktop_put_api_cache', null)
        .on('desktop_delete_api_cache_prefix', 0)
        .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
      const api = new FakeApi()
        .on('GET', '/api/v2/saved/items', (request) => pageOf([...service.items].reverse(), request))
        .on('GET', '/api/v2/changes', () => json({ events: service.events, cursor: 'c' + service.events.length }))
        .on('POST', '/api/v2/changes/batch-hydrate', (request) => {
          const ids = JSON.parse(request.body as string).item_ids as string[];
          return json({ items: service.items.filter((item) => ids.includes(item.id)), missing_ids: [] });
        })
        .on('GET', '/api/v2/changes/inventory', () => new Response(null, { status: 304 }))
        .install();
      const add = (row: Row) => {
        service.items.push(row);
        service.events.push({ seq: service.events.length + 1, event_type: 'item.updated', item_id: row.id, timestamp: row.saved_at });
      };
      return { desktop, api, add };
    }

    it('an open list shows what a pass brought, with as many pages as it showed', async () => {
      const LibraryPage = await freshLibraryPage();
      const { syncDesktopChangesNow } = await import('../bridge');
      const many = Array.from({ length: 60 }, (_, at) => entry(`i${at}`, `Item ${at + 1}`));
      const shell = syncedShell(many);
      render(<LibraryPage />);
      await waitFor(() => expect(titles()).toHaveLength(50));
      await userEvent.click(screen.getByRole('button', { name: 'Show more' }));
      await waitFor(() => expect(titles()).toHaveLength(60));

      shell.add(entry('n', 'Newly saved'));
      await expect(syncDesktopChangesNow(null)).resolves.toMatchObject({ upserted_count: 1 });
      await waitFor(() => expect(titles()).toHaveLength(61));
      expect(titles()[0]).toBe('Newly saved');
      expect(screen.getByText('61 items')).toBeDefined();
    });

    it('a list that could not be read is read again once a pass brought items', async () => {
      const LibraryPage = await freshLibraryPage();
      const { syncDesktopChangesNow } = await import('../bridge');
      const shell = syncedShell([]);
      let online = false;
      shell.api.on('GET', '/api/v2/saved/items', (request) => {
        if (!online) throw new TypeError('Load failed');
        return pageOf([entry('n', 'Newly saved')], request);
      });
      render(<LibraryPage />);
      expect(await screen.findByText('Could not reach Corvenly. Check your connection and try again.')).toBeDefined();

      online = true;
      shell.add(entry('n', 'Newly saved'));
      await syncDesktopChangesNow(null);
      expect(await screen.findByText('Newly saved')).toBeDefined();
    });

    it('an open list shows what the revalidation of a list kept from an earlier run brought', async () => {
      const LibraryPage = await freshLibraryPage();
      const bridge = await import('../bridge');
      const shell = syncedShell([]);
      // Kept before the items came; the service lists them now.
      shell.desktop.on('desktop_get_all_api_cache', [
        { cache_key: '/api/v2/saved/items?limit=50&offset=0', body_json: '{"items":[],"total":0,"has_more":false}', updated_at_ms: 1 },
      ]);
      shell.add(entry('a', 'Already on the service'));
      bridge.installDesktopFetchAccelerator();
      await bridge.loadDesktopSqliteCacheIntoMemory();
      render(<LibraryPage />);
      expect(await screen.findByText('Already on the service')).toBeDefined();
      expect(shell.api.requestsTo('/api/v2/saved/items')).toHaveLength(1);
    });
  });
});
