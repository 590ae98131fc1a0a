// The whole frame as a person meets it: the views in the shell, signed out
// and signed in, checked with axe-core for structure (names, roles, ARIA,
// landmarks; colours need a real browser and are checked there), and how
// the frame moves between views.
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import axe from 'axe-core';
import { describe, expect, it, vi } from 'vitest';
import { FakeDesktop, storeRows } from '../../test/fakeDesktop';
import { FakeApi, json } from '../../test/fakeApi';

const alice = { token: 'tok-a', user_id: 'alice', email: 'alice@example.test', name: 'Alice', picture: null, expires_at_ms: 0 };
const rows = Array.from({ length: 60 }, (_, at) => ({ id: `i${at}`, title: `Item ${at + 1}`, saved_at: '2026-01-01T00:00:00Z' }));

function shell(session: typeof alice | null) {
  return new FakeDesktop()
    .on('desktop_auth_get_session', session)
    .on('desktop_list_library_items', storeRows(session ? rows : []))
    .on('desktop_get_status', {
      vault: { enabled: false, vault_root_path: null, watched_intake_path: null },
      sync_cursor: null,
      local_item_count: session ? rows.length : 0,
      intake: null,
      version: '1.0.0',
      build_number: 136,
      product_name: 'Corvenly',
    })
    .on('desktop_get_update_status', { state: 'up_to_date', current_version: '1.0.0', current_build: 136 })
    .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
}

// Each test is a page of its own (the bridge holds the session of a page).
async function renderFrame(session: typeof alice | null) {
  vi.resetModules();
  shell(session);
  new FakeApi()
    .on('GET', /\/api\//, () => {
      throw new TypeError('Load failed');
    })
    .on('GET', '/api/v2/saved/items', () => json({ detail: 'Not authenticated' }, 401))
    .install();
  const { AppFrame } = await import('./App');
  const { useFrameStore } = await import('./frameStore');
  render(<AppFrame />);
  // The rail's tooltip code loads after the first render and then wraps its
  // buttons anew; a click before that can land on a button being replaced.
  await waitFor(() => expect(screen.getByRole('button', { name: 'Collapse navigation' }).getAttribute('data-state')).not.toBeNull(), {
    timeout: 15000,
  });
  return useFrameStore;
}

async function structuralViolations(): Promise<string[]> {
  // jsdom draws nothing; axe's look at icon fonts then finds no canvas.
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
  const results = await axe.run(document.body, {
    // jsdom has no layout or painted colours.
    rules: { 'color-contrast': { enabled: false } },
    resultTypes: ['violations'],
  });
  return results.violations.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
}

// axe walks the whole document at every look: slow on a busy machine.
describe('the frame', { timeout: 90000 }, () => {
  it('signed out: the Library asks to sign in, and axe finds nothing wrong', async () => {
    await renderFrame(null);
    const page = screen.getByTestId('library-page');
    await within(page).findByText('to see your Library.', { exact: false });
    expect(within(page).getByRole('link', { name: 'Sign in' }).getAttribute('href')).toBe('/login');
    expect(await structuralViolations()).toEqual([]);

    // Collapsed, the rail's buttons keep their names.
    await userEvent.click(screen.getByRole('button', { name: 'Collapse navigation' }));
    const rail = screen.getByRole('navigation', { name: 'Main' });
    expect(within(rail).getByRole('button', { name: 'Library' }).textContent).toBe('LLibrary');
    expect(within(rail).getByRole('button', { name: 'Settings' })).toBeDefined();
    expect(document.activeElement).toBe(within(rail).getByRole('button', { name: 'Expand navigation' }));
    expect(await structuralViolations()).toEqual([]);
  });

  it('signed in: the Library, the open account menu and Settings pass axe', async () => {
    const user = userEvent.setup();
    await renderFrame(alice);
    await screen.findByText('60 items');
    const trigger = await screen.findByRole('button', { name: 'Alice' });
    expect(await structuralViolations()).toEqual([]);

    await user.click(trigger);
    await screen.findByRole('menuitem', { name: 'Sign out' });
    // The page behind a menu that is not modal stays in the accessibility tree.
    expect(document.querySelector('[aria-hidden="true"] button, [data-aria-hidden] button')).toBeNull();
    expect(await structuralViolations()).toEqual([]);
    await user.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    await screen.findByRole('alertdialog', { name: 'Sign out?' });
    expect(await structuralViolations()).toEqual([]);
    await user.keyboard('{Escape}');
    await waitFor(() => expect(document.activeElement).toBe(trigger));

    await user.click(screen.getByRole('button', { name: 'Settings' }));
    await screen.findByRole('heading', { name: 'Application updates' });
    await screen.findByRole('heading', { name: 'Markdown copy and watched folder' });
    await screen.findByTestId('folders-card-footer');
    expect(await structuralViolations()).toEqual([]);
  });

  it('collapsing the rail by keyboard shows no tooltip of a button focused before', async () => {
    const user = userEvent.setup();
    await renderFrame(alice);
    await screen.findByText('60 items');
    const rail = screen.getByRole('navigation', { name: 'Main' });
    const toggle = within(rail).getByRole('button', { name: 'Collapse navigation' });
    await within(rail).findByRole('button', { name: 'Alice' });
    // Tab through the rail: Library, Settings, the account, the toggle.
    while (document.activeElement !== toggle) await user.tab();
    await user.keyboard('{Enter}');
    expect(rail.dataset.expanded).toBe('false');
    expect(screen.queryAllByRole('tooltip').map((tip) => tip.textContent)).toEqual([]);
    // Then a tooltip shows for the button with the focus, and only for it.
    await user.tab({ shift: true });
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(within(rail).getByRole('button', { name: 'Settings' }));
    await waitFor(() => expect(screen.queryAllByRole('tooltip').map((tip) => tip.textContent)).toEqual(['Settings']));
  });

  it('quick capture by its keys opens alone, and closed hands the focus back to where it was', async () => {
    const user = userEvent.setup();
    await renderFrame(alice);
    await screen.findByText('60 items');
    const search = screen.getByRole('searchbox', { name: 'Search your Library' });
    const trigger = await screen.findByRole('button', { name: 'Alice' });
    // The account menu would close again as the dialog takes the focus.
    const menus: Element[] = [];
    const watch = new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node instanceof Element) menus.push(...node.querySelectorAll('[role="menu"]'));
        }
      }
    });
    watch.observe(document.body, { childList: true, subtree: true });
    for (const opener of [search, trigger]) {
      act(() => opener.focus());
      await user.keyboard('{Control>}{Shift>} {/Shift}{/Control}');
      const dialog = await screen.findByRole('dialog', { name: 'Save to Corvenly' }, { timeout: 10000 });
      await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));
      await user.keyboard('{Escape}');
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      expect(document.activeElement).toBe(opener);
    }
    watch.disconnect();
    expect(menus).toEqual([]);
  });

  it('each view starts at its top', async () => {
    await renderFrame(alice);
    await screen.findByText('60 items');
    const page = document.scrollingElement ?? document.documentElement;
    page.scrollTop = 900;
    await userEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(page.scrollTop).toBe(0);
    page.scrollTop = 400;
    await userEvent.click(screen.getByRole('button', { name: 'Library' }));
    expect(page.scrollTop).toBe(0);
  });
});

describe('the banner', () => {
  it('a success leaves after its reading time, but not while pointed at', async () => {
    vi.useFakeTimers();
    try {
      vi.resetModules();
      const { BannerView } = await import('./BannerView');
      const { showBanner, bannerReadingMs } = await import('./banner');
      render(<BannerView />);
      const long = 'Wrote 50 files. 3 files you changed were left as they are. 2 files were not written because files you made already use their names.';
      expect(bannerReadingMs('Wrote 50 files.')).toBe(6000);
      expect(bannerReadingMs(long)).toBeGreaterThan(10000);

      act(() => showBanner(long, 'success'));
      act(() => vi.advanceTimersByTime(9000));
      expect(screen.getByTestId('banner').textContent).toContain('Wrote 50 files.');
      act(() => screen.getByTestId('banner').dispatchEvent(new PointerEvent('pointerover', { bubbles: true })));
      act(() => vi.advanceTimersByTime(60000));
      expect(screen.getByTestId('banner')).toBeDefined();
      act(() => screen.getByTestId('banner').dispatchEvent(new PointerEvent('pointerout', { bubbles: true })));
      act(() => vi.advanceTimersByTime(bannerReadingMs(long) - 100));
      expect(screen.getByTestId('banner')).toBeDefined();
      act(() => vi.advanceTimersByTime(200));
      expect(screen.queryByTestId('banner')).toBeNull();

      act(() => showBanner('Could not write to your Markdown folder: disk full.', 'error'));
      act(() => vi.advanceTimersByTime(120000));
      expect(screen.getByRole('alert').textContent).toContain('disk full');
    } finally {
      vi.useRealTimers();
    }
  });

  // Left alone, the browser drops the focus on the document as the banner
  // goes, and the next Tab starts again at the top.
  it.each([
    ['to the control it came from', 'Show more', 'library', ['button', 'Show more']],
    ['to the heading when that control went with its view', 'Show more', 'settings', ['heading', 'Settings']],
    ['to the heading when it came from nowhere', null, 'library', ['heading', 'Library']],
  ] as const)('Enter on "Dismiss" hands the focus back %s', { timeout: 90000 }, async (_, from, view, [role, name]) => {
    const user = userEvent.setup();
    const frame = await renderFrame(alice);
    await screen.findByText('60 items');
    const { showBanner } = await import('./banner');
    act(() => showBanner('Could not write to your Markdown folder: disk full.', 'error'));
    const dismiss = screen.getByRole('button', { name: 'Dismiss' });
    if (from) {
      act(() => screen.getByRole('button', { name: from }).focus());
      await user.tab();
    } else {
      act(() => dismiss.focus());
    }
    expect(document.activeElement).toBe(dismiss);
    act(() => frame.getState().show(view));
    await user.keyboard('{Enter}');
    expect(screen.queryByTestId('banner')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole(role, { name }));
  });
});
