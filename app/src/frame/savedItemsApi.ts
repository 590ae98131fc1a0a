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

async function fetchSavedItems(queryText: string): Promise<SavedItemsPage> {
  const response = await fetch(SAVED_ITEMS + (queryText ? '?' + queryText : ''), { credentials: 'include' });
  if (!response.ok) throw new Error('Failed to fetch items (' + response.status + ')');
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
