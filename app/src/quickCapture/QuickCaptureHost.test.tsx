import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { act } from 'react';
import { QuickCaptureHost } from './QuickCaptureHost';
import { SAVE_FAILED } from './SaveDialog';
import { useQuickCaptureStore } from './store';
import { FakeApi, json } from '../../test/fakeApi';
import { FakeDesktop, neverAnswers } from '../../test/fakeDesktop';
import * as daemon from '../daemon/useDesktopRuntimeDaemon';

describe('QuickCaptureHost', () => {
  it('saving dispatches exactly one item-saved with the item and closes', async () => {
    const api = new FakeApi().on('POST', '/api/v2/saved/items', json({ id: 'it-1', title: 'A page' }, 201)).install();
    const events: unknown[] = [];
    const listener = (e: Event) => events.push((e as CustomEvent).detail);
    window.addEventListener('corvenly:item-saved', listener);
    try {
      render(<QuickCaptureHost showBanner={vi.fn()} />);
      act(() => useQuickCaptureStore.getState().open());
      fireEvent.change(await screen.findByLabelText('Link'), { target: { value: 'https://example.com/a' } });
      await userEvent.click(screen.getByRole('button', { name: 'Save' }));
      await waitFor(() => expect(useQuickCaptureStore.getState().isOpen).toBe(false));
      expect(events).toEqual([{ item: { id: 'it-1', title: 'A page' } }]);
      expect(JSON.parse(api.requestsTo('/api/v2/saved/items')[0].body!)).toEqual({ url: 'https://example.com/a' });
    } finally {
      window.removeEventListener('corvenly:item-saved', listener);
      api.uninstall();
    }
  });

  it('saved with Enter while nothing had the focus, it hands the focus to the search box', async () => {
    const api = new FakeApi().on('POST', '/api/v2/saved/items', json({ id: 'it-2' }, 201)).install();
    try {
      render(
        <>
          <input id="library-search" type="search" aria-label="Search your Library" />
          <QuickCaptureHost showBanner={vi.fn()} />
        </>,
      );
      expect(document.activeElement).toBe(document.body);
      act(() => useQuickCaptureStore.getState().open());
      await userEvent.type(await screen.findByLabelText('Link'), 'https://example.com/b{Enter}');
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      expect(document.activeElement).toBe(screen.getByRole('searchbox', { name: 'Search your Library' }));
    } finally {
      api.uninstall();
    }
  });

  it('a failed save keeps the dialog open with the error', async () => {
    const api = new FakeApi().on('POST', '/api/v2/saved/items', json({ detail: 'no' }, 500)).install();
    try {
      render(<QuickCaptureHost showBanner={vi.fn()} />);
      act(() => useQuickCaptureStore.getState().open());
      fireEvent.change(await screen.findByLabelText('Link'), { target: { value: 'https://example.com/a' } });
      await userEvent.click(screen.getByRole('button', { name: 'Save' }));
      expect(await screen.findByRole('alert')).toHaveProperty(
        'textContent',
        'Could not save this link. Check the address and your connection, then try again.',
      );
      expect(useQuickCaptureStore.getState().isOpen).toBe(true);
    } finally {
      act(() => useQuickCaptureStore.getState().close());
      api.uninstall();
    }
  });

  // Closed while its save waits: the save goes on, the link is never sent
  // twice, and its end is told whatever it is.
  describe('a save that ends after its dialog closed', () => {
    const URL_TYPED = 'https://example.com/late';
    async function closeWhileSaving(answer: Response, showBanner = vi.fn()) {
      const api = new FakeApi().on('POST', '/api/v2/saved/items', () => answer).install();
      const release = api.hold('POST', '/api/v2/saved/items');
      const events: unknown[] = [];
      const listener = (e: Event) => events.push((e as CustomEvent).detail);
      window.addEventListener('corvenly:item-saved', listener);
      render(<QuickCaptureHost showBanner={showBanner} takeBackBanner={vi.fn()} />);
      act(() => useQuickCaptureStore.getState().open());
      fireEvent.change(await screen.findByLabelText('Link'), { target: { value: URL_TYPED } });
      await userEvent.click(screen.getByRole('button', { name: 'Save' }));
      expect(await screen.findByRole('button', { name: 'Saving…' })).toBeDefined();
      await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      const done = () => {
        window.removeEventListener('corvenly:item-saved', listener);
        act(() => useQuickCaptureStore.getState().close());
        api.uninstall();
      };
      return { api, release, events, showBanner, done };
    }
    const reopen = async () => {
      act(() => useQuickCaptureStore.getState().open());
      return (await screen.findByLabelText('Link')) as HTMLInputElement;
    };

    it('opened again while it waits, the link shows as saving and cannot be sent again; saved, the field empties and the dialog stays', async () => {
      const late = await closeWhileSaving(json({ id: 'it-3', title: 'Late' }, 201));
      try {
        expect((await reopen()).value).toBe(URL_TYPED);
        const button = screen.getByRole('button', { name: 'Saving…' });
        expect(button.hasAttribute('disabled')).toBe(true);
        fireEvent.submit(button.closest('form')!);
        late.release();
        await waitFor(() => expect(late.events).toEqual([{ item: { id: 'it-3', title: 'Late' } }]));
        await waitFor(() => expect((screen.getByLabelText('Link') as HTMLInputElement).value).toBe(''));
        expect(useQuickCaptureStore.getState().isOpen).toBe(true);
        expect(late.api.requestsTo('/api/v2/saved/items')).toHaveLength(1);
        expect(late.showBanner).not.toHaveBeenCalled();
      } finally {
        late.done();
      }
    });

    it('failed while closed, a banner names the link, and the dialog opened again says it with the link kept', async () => {
      const late = await closeWhileSaving(json({ detail: 'no' }, 500));
      try {
        late.release();
        await waitFor(() =>
          expect(late.showBanner).toHaveBeenCalledWith(
            `Could not save ${URL_TYPED}. Check the address and your connection, then try again.`,
            'error',
          ),
        );
        expect((await reopen()).value).toBe(URL_TYPED);
        expect(screen.getByRole('alert').textContent).toBe(SAVE_FAILED);
        expect(screen.getByRole('button', { name: 'Save' }).hasAttribute('disabled')).toBe(false);
        expect(late.events).toEqual([]);
      } finally {
        late.done();
      }
    });

    it('failed while opened again, the open dialog says it and no banner does', async () => {
      const late = await closeWhileSaving(json({ detail: 'no' }, 500));
      try {
        await reopen();
        late.release();
        expect((await screen.findByRole('alert')).textContent).toBe(SAVE_FAILED);
        expect(late.showBanner).not.toHaveBeenCalled();
      } finally {
        late.done();
      }
    });
  });

  it('starts the daemon only inside the shell, and stops it on unmount', async () => {
    const stop = vi.fn();
    const start = vi.spyOn(daemon, 'startDesktopRuntimeDaemon').mockReturnValue(stop);
    const browser = render(<QuickCaptureHost showBanner={vi.fn()} />);
    await new Promise((r) => setTimeout(r, 0));
    expect(start).not.toHaveBeenCalled();
    browser.unmount();

    new FakeDesktop().install();
    const showBanner = vi.fn();
    const shell = render(<QuickCaptureHost showBanner={showBanner} />);
    await waitFor(() => expect(start).toHaveBeenCalledTimes(1));
    expect(start.mock.calls[0][0].showBanner).toBe(showBanner);
    start.mock.calls[0][0].openQuickCapture();
    expect(useQuickCaptureStore.getState().isOpen).toBe(true);
    shell.unmount();
    expect(stop).toHaveBeenCalledTimes(1);
    act(() => useQuickCaptureStore.getState().close());
  });

  // Last: it starts a page of its own.
  it('with the sign-in on this computer not answering, a save says it failed once the read gives up, and keeps the link', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    new FakeDesktop().on('desktop_auth_get_session', neverAnswers).install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    const api = new FakeApi()
      .on('POST', '/api/v2/saved/items', (request) =>
        request.headers.authorization ? json({ id: 'x' }, 201) : json({ detail: 'Not authenticated' }, 401),
      )
      .install();
    try {
      const { installDesktopFetchAccelerator } = await import('../bridge');
      const host = await import('./QuickCaptureHost');
      const store = (await import('./store')).useQuickCaptureStore;
      await import('./SaveDialog');
      const fresh = await import('../daemon/useDesktopRuntimeDaemon');
      vi.spyOn(fresh, 'startDesktopRuntimeDaemon').mockReturnValue(() => {});
      installDesktopFetchAccelerator();
      render(<host.QuickCaptureHost showBanner={vi.fn()} />);
      act(() => store.getState().open());
      fireEvent.change(await screen.findByLabelText('Link'), { target: { value: 'https://example.com/a' } });
      fireEvent.click(screen.getByRole('button', { name: 'Save' }));
      expect(await screen.findByRole('button', { name: 'Saving…' })).toBeDefined();
      await act(() => vi.advanceTimersByTimeAsync(20_000));
      expect((await screen.findByRole('alert')).textContent).toBe(
        'Could not save this link. Check the address and your connection, then try again.',
      );
      expect((screen.getByLabelText('Link') as HTMLInputElement).value).toBe('https://example.com/a');
      expect(api.requestsTo('/api/v2/saved/items')).toHaveLength(1);
      act(() => store.getState().close());
    } finally {
      api.uninstall();
      vi.useRealTimers();
    }
  });
});
