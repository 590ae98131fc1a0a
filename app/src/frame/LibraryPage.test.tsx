import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json } from '../../test/fakeApi';
import { invalidateDesktopHotCache } from '../bridge/apiCache';
import { LibraryPage } from './LibraryPage';
import { toLocalSearchQuery } from './savedItemsApi';
import { installDesktopFetchAccelerator } from '../bridge/fetchAccelerator';
import { QuickCaptureHost } from '../quickCapture/QuickCaptureHost';
import { useQuickCaptureStore } from '../quickCapture/store';
import * as daemon from '../daemon/useDesktopRuntimeDaemon';

const rows = [
  { id: 'a', title: 'Rivers of the north', content: 'x', saved_at: '2026-02-03T09:00:00Z' },
  { id: 'b', title: '', content: 'y', saved_at: '2026-01-15T09:00:00Z' },
];

beforeEach(() => invalidateDesktopHotCache());

describe('toLocalSearchQuery', () => {
  it.each([
    ['rivers', '"rivers"*'],
    ['  rivers   north ', '"rivers" "north"*'],
    ['say "hi"', '"say" """hi"""*'],
    ['a-b NOT c:d', '"a-b" "NOT" "c:d"*'],
    ['   ', ''],
  ])('%j -> %j', (typed, query) => expect(toLocalSearchQuery(typed)).toBe(query));
});

describe('LibraryPage', () => {
  it('offline inside the shell: lists the mirror with saved dates, and searches it locally', async () => {
    const desktop = new FakeDesktop()
      .on('desktop_list_library_items', rows)
      .on('desktop_search_library_items', [rows[0]])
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
    expect(desktop.callsOf('desktop_search_library_items').at(-1)).toEqual({ query: '"riv"*', limit: 200 });

    await userEvent.clear(screen.getByRole('searchbox'));
    expect(await screen.findByRole('list', { name: 'Saved items' })).toBeDefined();
  });

  it('follows the background refresh of its list', async () => {
    new FakeDesktop().on('desktop_list_library_items', rows).install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    new FakeApi().on('GET', '/api/v2/saved/items', json({ items: [{ id: 'n', title: 'Newly saved', saved_at: '2026-03-01T08:00:00Z' }], total: 1 })).install();
    render(<LibraryPage />);
    expect(await screen.findByText('Newly saved')).toBeDefined();
    expect(screen.queryByText('Rivers of the north')).toBeNull();
  });

  it('an open list shows an item saved in quick capture', async () => {
    vi.spyOn(daemon, 'startDesktopRuntimeDaemon').mockReturnValue(() => {});
    new FakeDesktop().on('desktop_list_library_items', rows).install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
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

  it('in a browser: a plain request, no local search, and a clear message when it fails', async () => {
    const api = new FakeApi().on('GET', '/api/v2/saved/items', json({ detail: 'no' }, 401)).install();
    render(<LibraryPage />);
    expect((await screen.findByRole('alert')).textContent).toBe('Could not load your Library. Check your connection and try again.');
    expect(screen.queryByRole('searchbox')).toBeNull();
    expect(api.requests[0].url).toBe('/api/v2/saved/items?limit=50&offset=0');
  });
});
