import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AUTH_CHANGED_EVENT, isDesktopRuntime, subscribeDesktopHotLists, type SavedItem } from '../desktopRuntime';
import { listSavedItems, readLibraryList, savedItemsQueryText, type SavedItemsPage } from './savedItemsApi';
import { useLibrarySearch } from './useLibrarySearch';

export const LIBRARY_PAGE_SIZE = 50;
export const LIBRARY_QUERY = { limit: LIBRARY_PAGE_SIZE, offset: 0 };

// The list reads page by page; "Show more" asks for the next one through the
// same reads, so inside the shell it comes from memory or the mirror first.
function pageQuery(index: number) {
  return { limit: LIBRARY_PAGE_SIZE, offset: index * LIBRARY_PAGE_SIZE };
}

type ListState =
  | { status: 'loading' }
  | { status: 'ready'; pages: SavedItemsPage[] }
  | { status: 'signed-out' }
  | { status: 'unreachable' }
  | { status: 'failed' }
  | { status: 'copy-failed' }
  | { status: 'no-session'; reason: string };

type MoreState = 'idle' | 'loading' | 'failed';

// A page read later may repeat an item of an earlier one after the Library
// changed; it is shown once.
function itemsOf(pages: SavedItemsPage[]): SavedItem[] {
  const seen = new Set<string>();
  const items: SavedItem[] = [];
  for (const page of pages) {
    for (const item of page.items) {
      if (typeof item.id === 'string') {
        if (seen.has(item.id)) continue;
        seen.add(item.id);
      }
      items.push(item);
    }
  }
  return items;
}

// One formatter for every row: toLocaleDateString makes a new one per call,
// which a list of hundreds of rows pays on every draw.
let dateFormat: Intl.DateTimeFormat | null = null;

function savedDate(item: SavedItem): string | null {
  const at = typeof item.saved_at === 'string' ? new Date(item.saved_at) : null;
  if (!at || Number.isNaN(at.getTime())) return null;
  dateFormat ??= new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  return dateFormat.format(at);
}

// Drawn again only for other items: a keystroke in the search box changes
// the page, not the list it shows until its answer comes.
const ItemList = memo(function ItemList({ items, label }: { items: SavedItem[]; label: string }) {
  return (
    <ul className="library-list" aria-label={label}>
      {items.map((item, index) => {
        const date = savedDate(item);
        return (
          <li key={typeof item.id === 'string' ? item.id : index} className="library-item" tabIndex={-1}>
            <span className="library-title">{typeof item.title === 'string' && item.title !== '' ? item.title : 'Untitled'}</span>
            {date ? (
              <time className="muted library-date" dateTime={item.saved_at as string}>
                Saved {date}
              </time>
            ) : null}
          </li>
        );
      })}
    </ul>
  );
});

type Failure = Extract<ListState, { status: 'unreachable' | 'failed' | 'copy-failed' | 'no-session' }>;

// Why there is no list, in words.
function failureText(list: Failure): string {
  switch (list.status) {
    case 'unreachable':
      return 'Could not reach Corvenly. Check your connection and try again.';
    case 'failed':
      return 'Could not load your Library. Check your connection and try again.';
    case 'copy-failed':
      return 'Could not reach Corvenly, and the copy of your Library on this computer did not answer. Check your connection and try again.';
    case 'no-session':
      return `Could not read your sign-in on this computer: ${list.reason.replace(/\.+$/, '')}.`;
  }
}

function itemCount(count: number): string {
  return count === 1 ? '1 item' : `${count} items`;
}

export function LibraryPage() {
  const desktop = isDesktopRuntime();
  const [list, setList] = useState<ListState>({ status: 'loading' });
  const [more, setMore] = useState<MoreState>('idle');
  const [text, setText] = useState('');
  const found = useLibrarySearch(text);
  const loads = useRef(0);
  // Where the rows of a "Show more" begin: when the button goes with the
  // last page, the focus it had moves to the first row it brought.
  const moreFrom = useRef<number | null>(null);
  const rows = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const listed = useMemo(() => (list.status === 'ready' ? itemsOf(list.pages) : []), [list]);

  // The pages on screen, for a read of the list again.
  const shownPages = useRef(1);
  useEffect(() => {
    shownPages.current = list.status === 'ready' ? list.pages.length : 1;
  }, [list]);

  // `pageCount`: the pages to read, the first and as many after it as the
  // list shows, so a list read again keeps its length.
  const load = useCallback((pageCount = 1) => {
    const ticket = ++loads.current;
    setMore('idle');
    readLibraryList(LIBRARY_QUERY).then(
      async (read) => {
        if (ticket !== loads.current) return;
        if (read.state !== 'page') {
          setList(read.state === 'no-session' ? { status: read.state, reason: read.reason } : { status: read.state });
          return;
        }
        const pages = [read.page];
        while (pages.length < pageCount && pages[pages.length - 1].has_more) {
          try {
            pages.push(await listSavedItems(pageQuery(pages.length)));
          } catch (error) {
            // A read the sign-in changed under: the list of the person
            // signed in now comes from the load that change starts.
            if (error instanceof Error && error.name === 'SignInChangedError') return;
            break;
          }
          if (ticket !== loads.current) return;
        }
        // Whichever way the reads ended, a later load (a sign-in change
        // among them) owns the list now.
        if (ticket !== loads.current) return;
        setList({ status: 'ready', pages });
      },
      () => {
        if (ticket === loads.current) setList({ status: 'failed' });
      },
    );
  }, []);

  const showMore = () => {
    if (list.status !== 'ready' || more === 'loading') return;
    const ticket = loads.current;
    const index = list.pages.length;
    moreFrom.current = listed.length;
    setMore('loading');
    listSavedItems(pageQuery(index)).then(
      (page) => {
        if (ticket !== loads.current) return;
        setList((current) =>
          current.status === 'ready' && current.pages.length === index
            ? { status: 'ready', pages: [...current.pages, page] }
            : current,
        );
        setMore('idle');
      },
      () => {
        if (ticket === loads.current) setMore('failed');
      },
    );
  };

  useEffect(() => {
    const from = moreFrom.current;
    if (from === null || more === 'loading') return;
    moreFrom.current = null;
    if (document.activeElement !== document.body) return;
    rows.current?.querySelectorAll<HTMLElement>('.library-list > li')[from]?.focus();
  }, [listed, more]);

  useEffect(() => {
    const reload = () => load();
    let live = true;
    let reloadQueued = false;
    reload();
    // A background refresh brings a newer page. Dropped lists (a write, or a
    // sync pass that changed the mirror) are read again as shown, once for
    // a run of drops.
    const unsubscribe = subscribeDesktopHotLists((key, hot) => {
      if (!hot) {
        if (key !== null || reloadQueued) return;
        reloadQueued = true;
        queueMicrotask(() => {
          reloadQueued = false;
          if (live) load(shownPages.current);
        });
        return;
      }
      setList((current) => {
        if (current.status !== 'ready') {
          return key === savedItemsQueryText(LIBRARY_QUERY) ? { status: 'ready', pages: [hot] } : current;
        }
        const index = current.pages.findIndex((_, at) => savedItemsQueryText(pageQuery(at)) === key);
        if (index < 0) return current;
        const pages = [...current.pages];
        pages[index] = { items: hot.items, total: hot.total, has_more: hot.has_more };
        return { status: 'ready', pages };
      });
    });
    // Nothing of the person before stays on screen: not their list, not
    // their search.
    const signInChanged = () => {
      setText('');
      setList({ status: 'loading' });
      reload();
    };
    window.addEventListener(AUTH_CHANGED_EVENT, signInChanged);
    return () => {
      live = false;
      unsubscribe();
      window.removeEventListener(AUTH_CHANGED_EVENT, signInChanged);
    };
  }, [load]);

  // The button goes with the words it stood beside; the focus it had goes
  // to the page's heading.
  const tryAgain = () => {
    heading.current?.focus();
    setList({ status: 'loading' });
    load();
  };

  let body;
  if (found) {
    body =
      'failed' in found ? (
        <p className="error-text" role="alert">
          Could not search your Library on this computer.
        </p>
      ) : (
        <>
          <p className="muted" role="status">
            {found.items.length === 0
              ? `Nothing matches “${found.query}”.`
              : found.more
                ? `More than ${itemCount(found.items.length)} found; showing the ${found.items.length} that match best`
                : `${itemCount(found.items.length)} found`}
          </p>
          <ItemList items={found.items} label="Search results" />
        </>
      );
  } else if (list.status === 'loading') {
    body = (
      <p className="muted" role="status">
        Loading your Library…
      </p>
    );
  } else if (list.status === 'signed-out') {
    body = (
      <p>
        <a className="account-link" href="/login">
          Sign in
        </a>{' '}
        to see your Library.
      </p>
    );
  } else if (list.status !== 'ready') {
    body = (
      <div className="try-again">
        <p className="error-text" role="alert">
          {failureText(list)}
        </p>
        <button type="button" className="button button-secondary" onClick={tryAgain}>
          Try again
        </button>
      </div>
    );
  } else {
    const last = list.pages[list.pages.length - 1];
    const total = Math.max(list.pages[0].total, listed.length);
    body =
      listed.length === 0 ? (
        <p className="muted">Nothing in your Library yet.</p>
      ) : (
        <>
          <p className="muted">{itemCount(total)}</p>
          <ItemList items={listed} label="Saved items" />
          {last.has_more ? (
            <div className="library-more">
              <button
                type="button"
                className="button button-secondary"
                aria-disabled={more === 'loading' || undefined}
                onClick={showMore}
              >
                {more === 'loading' ? 'Loading…' : 'Show more'}
              </button>
              {more === 'failed' ? (
                <p className="error-text" role="alert">
                  Could not load more of your Library. Check your connection and try again.
                </p>
              ) : null}
            </div>
          ) : null}
        </>
      );
  }

  return (
    <div className="page library-page" data-testid="library-page" ref={rows}>
      <h1 tabIndex={-1} ref={heading}>
        Library
      </h1>
      {desktop ? (
        <div className="library-search" role="search">
          <label htmlFor="library-search">Search your Library</label>
          <input
            id="library-search"
            type="search"
            value={text}
            autoComplete="off"
            onChange={(event) => setText(event.target.value)}
          />
        </div>
      ) : null}
      {body}
    </div>
  );
}
