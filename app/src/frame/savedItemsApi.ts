// The frame's saved-items reads. In a browser they are plain requests; inside
// the shell they go through the bridge, which answers from memory and the
// local mirror first.
import { isDesktopRuntime, type SavedItem } from '../desktopRuntime';
import type { SavedItemsPage, SavedItemsQuery } from '../bridge';

export type { SavedItemsPage, SavedItemsQuery };

const SAVED_ITEMS = '/api/v2/saved/items';

// Query text in the order the query gives its keys; empty values left out.
export function savedItemsQueryText(query: SavedItemsQuery): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined || value === null || value === '') continue;
    params.set(key, Array.isArray(value) ? value.join(',') : String(value));
  }
  return params.toString();
}

// A request the service answered with a failure status.
export class SavedItemsRequestError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

async function fetchSavedItems(queryText: string): Promise<SavedItemsPage> {
  const response = await fetch(SAVED_ITEMS + (queryText ? '?' + queryText : ''), { credentials: 'include' });
  if (!response.ok) throw new SavedItemsRequestError('Failed to fetch items (' + response.status + ')', response.status);
  const body = (await response.json()) as Partial<SavedItemsPage> | null;
  const items = Array.isArray(body?.items) ? body.items : [];
  return {
    items,
    total: typeof body?.total === 'number' ? body.total : items.length,
    has_more: body?.has_more === true,
  };
}

export async function listSavedItems(query: SavedItemsQuery): Promise<SavedItemsPage> {
  const queryText = savedItemsQueryText(query);
  const fetcher = () => fetchSavedItems(queryText);
  if (!isDesktopRuntime()) return fetcher();
  const bridge = await import('../bridge');
  return bridge.desktopGetItems(query, queryText, fetcher);
}

// What the Library list can truthfully show: a page, or why there is none.
// "unreachable" is a service that did not answer while nothing is mirrored;
// "failed" one that answered with an error; "copy-failed" a service that did
// not answer while the copy on this computer did not either; "no-session" a
// sign-in that could not be read on this computer (`reason` says why).
export type LibraryListRead =
  | { state: 'page'; page: SavedItemsPage }
  | { state: 'signed-out' }
  | { state: 'unreachable' }
  | { state: 'failed' }
  | { state: 'copy-failed' }
  | { state: 'no-session'; reason: string };

type SessionRead = { signedIn: boolean } | { failed: string };

function whyNoPage(failure: unknown, session: SessionRead): LibraryListRead {
  if ('failed' in session) return { state: 'no-session', reason: session.failed };
  if (!session.signedIn) return { state: 'signed-out' };
  const copyFailed = failure instanceof Error && failure.name === 'OfflineCopyError';
  const served = copyFailed ? (failure as Error & { serviceError: unknown }).serviceError : failure;
  if (served instanceof SavedItemsRequestError) return served.status === 401 ? { state: 'signed-out' } : { state: 'failed' };
  return copyFailed ? { state: 'copy-failed' } : { state: 'unreachable' };
}

function reasonOf(error: unknown): string {
  return error instanceof Error && error.message.trim() !== '' ? error.message.trim() : 'Something went wrong on this computer';
}

// A list read that tells an empty Library from one that could not be read.
// Inside the shell an unreachable service still answers from the mirror, so
// an empty answer is looked at again: nobody signed in, or the service's
// own request failed while the read was made. A read that the sign-in
// changed under is made again, for the person signed in now.
export async function readLibraryList(query: SavedItemsQuery): Promise<LibraryListRead> {
  const queryText = savedItemsQueryText(query);
  if (!isDesktopRuntime()) {
    try {
      return { state: 'page', page: await fetchSavedItems(queryText) };
    } catch (error) {
      return error instanceof SavedItemsRequestError && error.status === 401 ? { state: 'signed-out' } : { state: 'failed' };
    }
  }
  const bridge = await import('../bridge');
  let session: SessionRead;
  try {
    session = { signedIn: (await bridge.loadDesktopAuthSession()) !== null };
  } catch (error) {
    // The copy on this computer may still show the Library.
    session = { failed: reasonOf(error) };
  }
  let failure: { error: unknown } | null = null;
  const fetcher = () =>
    fetchSavedItems(queryText).catch((error: unknown) => {
      failure = { error };
      throw error;
    });
  let page: SavedItemsPage;
  try {
    page = await bridge.desktopGetItems(query, queryText, fetcher);
  } catch (error) {
    if (error instanceof Error && error.name === 'SignInChangedError') return readLibraryList(query);
    return whyNoPage(error, session);
  }
  const failed = failure as { error: unknown } | null;
  if (page.items.length > 0 || ('signedIn' in session && session.signedIn && failed === null)) return { state: 'page', page };
  return whyNoPage(failed?.error, session);
}

export interface SavedItemReadOptions {
  omit?: string[];
  chapter?: string;
}

export async function getSavedItem(id: string, options: SavedItemReadOptions = {}): Promise<SavedItem> {
  const params = new URLSearchParams();
  if (options.omit?.length) params.set('omit', options.omit.join(','));
  if (options.chapter !== undefined) params.set('chapter', options.chapter);
  const query = params.toString();
  const fetcher = async (): Promise<SavedItem> => {
    const response = await fetch(SAVED_ITEMS + '/' + encodeURIComponent(id) + (query ? '?' + query : ''), {
      credentials: 'include',
    });
    if (!response.ok) throw new Error('Failed to fetch item (' + response.status + ')');
    return (await response.json()) as SavedItem;
  };
  const whole = options.chapter === undefined && !options.omit?.some((name) => name === 'content' || name === 'marks');
  if (!isDesktopRuntime() || !whole) return fetcher();
  const bridge = await import('../bridge');
  return bridge.desktopGetItem(id, fetcher);
}

// Typed words as a full-text query: each word matched as written (quotes
// and operators have no special meaning), the last one as a prefix so
// results follow the typing. A NUL breaks words too: inside a quoted word
// the full-text engine reads it as the end of the query.
export function toLocalSearchQuery(text: string): string {
  const words = text.split(/[\s\0]+/).filter((word) => word !== '');
  return words.map((word, index) => `"${word.replace(/"/g, '""')}"${index === words.length - 1 ? '*' : ''}`).join(' ');
}

export const LOCAL_SEARCH_RESULTS = 200;

// Searches the Library kept on this computer: the best LOCAL_SEARCH_RESULTS
// items and whether more match; null outside the shell.
export async function searchSavedItemsLocally(text: string): Promise<{ items: SavedItem[]; more: boolean } | null> {
  const query = toLocalSearchQuery(text);
  if (query === '' || !isDesktopRuntime()) return null;
  const bridge = await import('../bridge');
  return bridge.searchDesktopLocalPage(query, LOCAL_SEARCH_RESULTS);
}
