import { useCallback, useEffect, useRef, useState } from 'react';
import { isDesktopRuntime, subscribeDesktopHotLists, type SavedItem } from '../desktopRuntime';
import { listSavedItems, savedItemsQueryText } from './savedItemsApi';
import { useLibrarySearch } from './useLibrarySearch';

export const LIBRARY_QUERY = { limit: 50, offset: 0 };
const LIBRARY_KEY = savedItemsQueryText(LIBRARY_QUERY);

type ListState =
  | { status: 'loading' }
  | { status: 'ready'; items: SavedItem[]; total: number }
  | { status: 'failed' };

function savedDate(item: SavedItem): string | null {
  const at = typeof item.saved_at === 'string' ? new Date(item.saved_at) : null;
  if (!at || Number.isNaN(at.getTime())) return null;
  return at.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

function ItemList({ items, label }: { items: SavedItem[]; label: string }) {
  return (
    <ul className="library-list" aria-label={label}>
      {items.map((item, index) => {
        const date = savedDate(item);
        return (
          <li key={typeof item.id === 'string' ? item.id : index} className="library-item">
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
}

function itemCount(count: number): string {
  return count === 1 ? '1 item' : `${count} items`;
}

export function LibraryPage() {
  const desktop = isDesktopRuntime();
  const [list, setList] = useState<ListState>({ status: 'loading' });
  const [text, setText] = useState('');
  const found = useLibrarySearch(text);
  const loads = useRef(0);

  const load = useCallback(() => {
    const ticket = ++loads.current;
    listSavedItems(LIBRARY_QUERY).then(
      (page) => {
        if (ticket === loads.current) setList({ status: 'ready', items: page.items, total: page.total });
      },
      () => {
        if (ticket === loads.current) setList({ status: 'failed' });
      },
    );
  }, []);

  useEffect(() => {
    load();
    // A background refresh brings a newer list; a cleared list is read again.
    const unsubscribe = subscribeDesktopHotLists((key, hot) => {
      if (key !== LIBRARY_KEY) return;
      if (hot) setList({ status: 'ready', items: hot.items, total: hot.total });
      else load();
    });
    window.addEventListener('corvenly:desktop-auth-changed', load);
    return () => {
      unsubscribe();
      window.removeEventListener('corvenly:desktop-auth-changed', load);
    };
  }, [load]);

  let body;
  if (found) {
    body =
      'failed' in found ? (
        <p className="error-text" role="alert">
          Could not search your Library on this Mac.
        </p>
      ) : (
        <>
          <p className="muted" role="status">
            {found.items.length === 0 ? `Nothing matches “${found.query}”.` : `${itemCount(found.items.length)} found`}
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
  } else if (list.status === 'failed') {
    body = (
      <p className="error-text" role="alert">
        Could not load your Library. Check your connection and try again.
      </p>
    );
  } else if (list.items.length === 0) {
    body = <p className="muted">Nothing in your Library yet.</p>;
  } else {
    body = (
      <>
        <p className="muted">{itemCount(list.total)}</p>
        <ItemList items={list.items} label="Saved items" />
      </>
    );
  }

  return (
    <div className="page library-page" data-testid="library-page">
      <h1>Library</h1>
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
