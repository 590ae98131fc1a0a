import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { act } from 'react';
import { QuickCaptureHost } from './QuickCaptureHost';
import { useQuickCaptureStore } from './store';
import { FakeApi, json } from '../../test/fakeApi';
import { FakeDesktop } from '../../test/fakeDesktop';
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
});
