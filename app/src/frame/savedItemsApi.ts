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
// "failed" one that answered with an error.
export type LibraryListRead =
  | { state: 'page'; page: SavedItemsPage }
  | { state: 'signed-out' }
  | { state: 'unreachable' }
  | { state: 'failed' };

function whyNoPage(failure: unknown, signedIn: boolean): LibraryListRead {
  if (!signedIn) return { state: 'signed-out' };
  if (failure instanceof SavedItemsRequestError) return failure.status === 401 ? { state: 'signed-out' } : { state: 'failed' };
  return { state: 'unreachable' };
}

// A list read that tells an empty Library from one that could not be read.
// Inside the shell an unreachable service still answers from the mirror, so
// an empty answer is looked at again: nobody signed in, or the service's
// own request failed while the read was made.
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
  const session = await bridge.loadDesktopAuthSession().catch(() => null);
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
    return whyNoPage(error, session !== null);
  }
  const failed = failure as { error: unknown } | null;
  if (page.items.length > 0 || (session !== null && failed === null)) return { state: 'page', page };
  return whyNoPage(failed?.error, session !== null);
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
// results follow the typing.
export function toLocalSearchQuery(text: string): string {
  const words = text.split(/\s+/).filter((word) => word !== '');
  return words.map((word, index) => `"${word.replace(/"/g, '""')}"${index === words.length - 1 ? '*' : ''}`).join(' ');
}

export const LOCAL_SEARCH_RESULTS = 200;

// Searches the Library kept on this computer; null outside the shell.
export async function searchSavedItemsLocally(text: string): Promise<SavedItem[] | null> {
  const query = toLocalSearchQuery(text);
  if (query === '' || !isDesktopRuntime()) return null;
  const bridge = await import('../bridge');
  return bridge.searchDesktopLocalItems(query, LOCAL_SEARCH_RESULTS);
}
