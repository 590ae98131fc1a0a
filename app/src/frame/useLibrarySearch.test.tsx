import { beforeEach, describe, expect, it } from 'vitest';
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { FakeDesktop, searchRows, storeRows } from '../../test/fakeDesktop';
import { FakeApi } from '../../test/fakeApi';
import { invalidateDesktopHotCache } from '../bridge/apiCache';
import { LibraryPage } from './LibraryPage';

const listed = [{ id: 'a', title: 'Listed item', content: 'x', saved_at: '2026-02-03T09:00:00Z' }];

// A search command whose answers wait until the test releases them, one
// title per query.
function heldSearches() {
  const held: { query: string; release: () => void }[] = [];
  const desktop = new FakeDesktop()
    .on('desktop_list_library_items', storeRows(listed))
    .on(
      'desktop_search_library_items',
      (args) =>
        new Promise((resolve) => {
          const query = String(args.query);
          held.push({ query, release: () => resolve(searchRows([{ id: query, title: 'Found by ' + query, content: 'x' }])(args)) });
        }),
    )
    .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
  new FakeApi()
    .on('GET', /\/api\//, () => {
      throw new TypeError('Load failed');
    })
    .install();
  const queries = () => desktop.callsOf('desktop_search_library_items').map((args) => args.query);
  return { held, queries };
}

async function openPage() {
  render(<LibraryPage />);
  await screen.findByRole('list', { name: 'Saved items' });
  return screen.getByRole('searchbox', { name: 'Search your Library' });
}

beforeEach(() => invalidateDesktopHotCache());

describe('Library search, one query in flight', () => {
  it('keystrokes during a search only change the wanted text; its answer is dropped and the newest text searched once', async () => {
    const { held, queries } = heldSearches();
    const box = await openPage();
    await userEvent.type(box, 'r');
    await waitFor(() => expect(queries()).toEqual(['"r"*']));
    await userEvent.type(box, 'iv');
    await userEvent.type(box, 'er');
    expect(queries()).toEqual(['"r"*']);

    held[0].release();
    await waitFor(() => expect(queries()).toEqual(['"r"*', '"river"*']));
    expect(screen.queryByText('Found by "r"*')).toBeNull();
    held[1].release();
    const results = await screen.findByRole('list', { name: 'Search results' });
    expect(within(results).getByText('Found by "river"*')).toBeDefined();
    expect(queries()).toEqual(['"r"*', '"river"*']);
  });

  it('typed back to the text in flight: its answer is shown and nothing more is searched', async () => {
    const { held, queries } = heldSearches();
    const box = await openPage();
    await userEvent.type(box, 'r');
    await waitFor(() => expect(queries()).toEqual(['"r"*']));
    await userEvent.type(box, 'i{Backspace}');
    held[0].release();
    expect(await screen.findByText('Found by "r"*')).toBeDefined();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(queries()).toEqual(['"r"*']);
  });

  it('a box cleared during a search shows the list, drops the answer and searches nothing more', async () => {
    const { held, queries } = heldSearches();
    const box = await openPage();
    await userEvent.type(box, 'riv');
    await waitFor(() => expect(queries()).toHaveLength(1));
    await userEvent.clear(box);
    expect(await screen.findByRole('list', { name: 'Saved items' })).toBeDefined();
    held[0].release();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(screen.queryByRole('list', { name: 'Search results' })).toBeNull();
    expect(queries()).toHaveLength(1);

    await userEvent.type(box, 'n');
    await waitFor(() => expect(queries()).toEqual([queries()[0], '"n"*']));
    held[1].release();
    expect(await screen.findByText('Found by "n"*')).toBeDefined();
  });
});
