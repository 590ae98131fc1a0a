// The Library box's local search, one query in flight: a keystroke while a
// search runs only changes the wanted text; when that search answers, the
// newest text is searched next. Answers for text no longer wanted are
// dropped, so the list only ever shows what the box says.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { SavedItem } from '../desktopRuntime';
import { searchSavedItemsLocally } from './savedItemsApi';

export type SearchState = { query: string; items: SavedItem[] } | { query: string; failed: true };

export function useLibrarySearch(text: string): SearchState | null {
  const [found, setFound] = useState<SearchState | null>(null);
  const wanted = useRef('');
  const running = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Before the keystroke's frame is drawn, so the search is asked for a
  // frame sooner.
  useLayoutEffect(() => {
    wanted.current = text.trim();
    if (wanted.current === '') {
      setFound(null);
      return;
    }
    if (running.current) return;
    const run = (query: string) => {
      running.current = true;
      searchSavedItemsLocally(query)
        .then(
          (items): SearchState => ({ query, items: items ?? [] }),
          (): SearchState => ({ query, failed: true }),
        )
        .then((state) => {
          running.current = false;
          if (!mounted.current) return;
          if (wanted.current === query) setFound(state);
          else if (wanted.current !== '') run(wanted.current);
        });
    };
    run(wanted.current);
  }, [text]);

  return found;
}
