// The Library box's local search, one query in flight: a keystroke while a
// search runs only changes the wanted text; when that search answers, the
// newest text is searched next. Answers for text no longer wanted are
// dropped, so the list only ever shows what the box says (a failure is said
// at once, for any text). A change of
// sign-in clears what is shown, and an answer sent before it is dropped: it
// is the previous person's.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { AUTH_CHANGED_EVENT, type SavedItem } from '../desktopRuntime';
import { searchSavedItemsLocally } from './savedItemsApi';

// `more`: more items match than are shown.
export type SearchState = { query: string; items: SavedItem[]; more: boolean } | { query: string; failed: true };

type Answer = SearchState | 'sign-in-changed';

export function useLibrarySearch(text: string): SearchState | null {
  const [found, setFound] = useState<SearchState | null>(null);
  const wanted = useRef('');
  const running = useRef(false);
  const mounted = useRef(true);
  const signIn = useRef(0);

  useEffect(() => {
    mounted.current = true;
    const signInChanged = () => {
      signIn.current += 1;
      setFound(null);
    };
    window.addEventListener(AUTH_CHANGED_EVENT, signInChanged);
    return () => {
      mounted.current = false;
      window.removeEventListener(AUTH_CHANGED_EVENT, signInChanged);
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
      const sentUnder = signIn.current;
      searchSavedItemsLocally(query)
        .then(
          (found): Answer => ({ query, items: found?.items ?? [], more: found?.more ?? false }),
          (error: unknown): Answer =>
            (error as { name?: unknown } | null)?.name === 'SignInChangedError' ? 'sign-in-changed' : { query, failed: true },
        )
        .then((answer) => {
          running.current = false;
          if (!mounted.current) return;
          const stale = answer === 'sign-in-changed' || sentUnder !== signIn.current;
          if (!stale && wanted.current === query) {
            setFound(answer);
            return;
          }
          if (wanted.current === '') return;
          // A search that could not be made says so at once, whatever text
          // it was for: the next one may take as long.
          if (!stale && 'failed' in answer) setFound({ query: wanted.current, failed: true });
          run(wanted.current);
        });
    };
    run(wanted.current);
  }, [text]);

  return found;
}
