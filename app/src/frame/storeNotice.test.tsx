// What the frame says while the shell prepares its offline copy of the
// Library and when it could not, as the shell's page-load hook and its
// event tell the page.
import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeDesktop } from '../../test/fakeDesktop';

type StatusWindow = Window & { __CORVENLY_STORE_STATUS__?: unknown };

// What the shell's status script does.
function shellSays(detail: Record<string, unknown>) {
  (window as StatusWindow).__CORVENLY_STORE_STATUS__ = detail;
  window.dispatchEvent(new CustomEvent('corvenly:store-status', { detail }));
}

async function renderNotice(where: 'shell' | 'browser') {
  vi.resetModules();
  if (where === 'shell') new FakeDesktop().install({ isDesktop: true });
  const { BannerView } = await import('./BannerView');
  const notice = await import('./storeNotice');
  function Frame() {
    notice.useStoreNotice();
    return <BannerView />;
  }
  render(<Frame />);
  return notice;
}

const diskFull =
  "Your computer's disk is full, so Corvenly could not prepare the offline copy of your Library. Free some space and start Corvenly again.";

describe('the offline copy notice', () => {
  afterEach(() => {
    delete (window as StatusWindow).__CORVENLY_STORE_STATUS__;
    vi.useRealTimers();
  });

  it('says the copy is being prepared once that takes a while, and no more once it is ready', async () => {
    vi.useFakeTimers();
    (window as StatusWindow).__CORVENLY_STORE_STATUS__ = { state: 'preparing' };
    const { STORE_PREPARING_MESSAGE, STORE_PREPARING_DELAY_MS } = await renderNotice('shell');
    act(() => vi.advanceTimersByTime(STORE_PREPARING_DELAY_MS - 1));
    expect(screen.queryByTestId('banner')).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole('status').textContent).toContain(STORE_PREPARING_MESSAGE);
    act(() => shellSays({ state: 'ready' }));
    expect(screen.queryByTestId('banner')).toBeNull();
  });

  it('says nothing when the copy is ready before that', async () => {
    vi.useFakeTimers();
    (window as StatusWindow).__CORVENLY_STORE_STATUS__ = { state: 'preparing' };
    const { STORE_PREPARING_DELAY_MS } = await renderNotice('shell');
    act(() => shellSays({ state: 'ready' }));
    act(() => vi.advanceTimersByTime(STORE_PREPARING_DELAY_MS * 10));
    expect(screen.queryByTestId('banner')).toBeNull();
  });

  it("shows why the copy could not be prepared, in the shell's words, whenever it is told", async () => {
    vi.useFakeTimers();
    (window as StatusWindow).__CORVENLY_STORE_STATUS__ = { state: 'preparing' };
    const { STORE_PREPARING_DELAY_MS } = await renderNotice('shell');
    act(() => vi.advanceTimersByTime(STORE_PREPARING_DELAY_MS));
    act(() => shellSays({ state: 'ready', notice: diskFull }));
    expect(screen.getByRole('alert').textContent).toContain(diskFull);
    // It stays until dismissed.
    act(() => vi.advanceTimersByTime(600000));
    expect(screen.getByRole('alert').textContent).toContain(diskFull);
  });

  it('a page loaded after the store opened hears the notice from the page-load hook', async () => {
    (window as StatusWindow).__CORVENLY_STORE_STATUS__ = { state: 'ready', notice: diskFull };
    await renderNotice('shell');
    expect(screen.getByRole('alert').textContent).toContain(diskFull);
  });

  it('in a browser there is nothing to say', async () => {
    (window as StatusWindow).__CORVENLY_STORE_STATUS__ = { state: 'ready', notice: diskFull };
    await renderNotice('browser');
    expect(screen.queryByTestId('banner')).toBeNull();
  });
});
