// The one fake `fetch` for page tests: records URL, method, headers and body
// of every request and answers real `Response` objects from a route table.

export interface RecordedRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | null;
  // The fetch cache mode, when one was given.
  cache?: RequestCache;
}

export type Route = (request: RecordedRequest) => Response | Promise<Response>;

export function json(body: unknown, status = 200, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json', ...headers },
  });
}

// A saved item as the service answers it: every field the page keeps.
export function serviceItem(id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    user_id: 'u1',
    source_type: 'article',
    url: 'https://example.com/' + id,
    guid: 'guid-' + id,
    title: 'Item ' + id,
    author: null,
    excerpt: null,
    content: '<p>text of ' + id + '</p>',
    summary: null,
    custody_state: 'kept',
    processing_depth: 'annotated',
    space_id: null,
    notes: null,
    visual_map: null,
    visual_map_status: 'ready',
    marks: [],
    marks_status: 'ready',
    audio_status: 'none',
    is_read: false,
    is_starred: false,
    read_progress_pct: null,
    saved_at: '2026-02-01T00:00:00Z',
    updated_at: '2026-02-01T00:00:00Z',
    ...extra,
  };
}

function matches(method: string, match: string | RegExp, request: RecordedRequest): boolean {
  if (method !== request.method && method !== '*') return false;
  return typeof match === 'string' ? match === new URL(request.url, 'http://page.invalid').pathname : match.test(request.url);
}

function abortError(): DOMException {
  return new DOMException('The operation was aborted.', 'AbortError');
}

// A route for a request the service never answers.
export const neverAnswers: Route = () => new Promise<Response>(() => {});

export class FakeApi {
  readonly requests: RecordedRequest[] = [];
  private readonly routes: { method: string; match: string | RegExp; route: Route }[] = [];
  private readonly gates: { method: string; match: string | RegExp; gate: Promise<void> }[] = [];
  private original: typeof fetch | undefined;

  // `match` is a path (compared with the URL's path) or a pattern over the
  // whole URL. Later routes win over earlier ones.
  on(method: string, match: string | RegExp, route: Route): this;
  on(method: string, match: string | RegExp, response: Response | unknown): this;
  on(method: string, match: string | RegExp, route: unknown): this {
    const answer: Route =
      typeof route === 'function'
        ? (route as Route)
        : route instanceof Response
          ? () => (route as Response).clone()
          : () => json(route);
    this.routes.unshift({ method: method.toUpperCase(), match, route: answer });
    return this;
  }

  // Holds the answers of matching requests until the returned release is
  // called: they are recorded at once and answered after it (a late answer).
  hold(method: string, match: string | RegExp): () => void {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => {
      release = resolve;
    });
    const entry = { method: method.toUpperCase(), match, gate };
    this.gates.push(entry);
    return () => {
      this.gates.splice(this.gates.indexOf(entry), 1);
      release();
    };
  }

  requestsTo(path: string): RecordedRequest[] {
    return this.requests.filter((request) => new URL(request.url, 'http://page.invalid').pathname === path);
  }

  readonly fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const request = input instanceof Request ? input : null;
    const url = request ? request.url : input.toString();
    const method = (init.method ?? request?.method ?? 'GET').toUpperCase();
    const headers: Record<string, string> = {};
    new Headers(init.headers ?? request?.headers).forEach((value, key) => {
      headers[key] = value;
    });
    let body: string | null = null;
    if (typeof init.body === 'string') body = init.body;
    else if (init.body != null) body = await new Response(init.body).text();
    else if (request && request.body) body = await request.clone().text();
    const recorded: RecordedRequest = { url, method, headers, body, ...(init.cache ? { cache: init.cache } : {}) };
    this.requests.push(recorded);
    const signal = init.signal ?? request?.signal;
    if (signal?.aborted) throw abortError();
    const answer = (async () => {
      for (const { method: m, match, gate } of [...this.gates]) if (matches(m, match, recorded)) await gate;
      const found = this.routes.find(({ method: m, match }) => matches(m, match, recorded));
      return found ? found.route(recorded) : json({ detail: 'not found' }, 404);
    })();
    if (!signal) return answer;
    // As a browser does, an abort ends a request still waiting for its answer.
    return Promise.race([
      answer,
      new Promise<never>((_, reject) => signal.addEventListener('abort', () => reject(abortError()), { once: true })),
    ]);
  };

  install(): this {
    this.original = globalThis.fetch;
    globalThis.fetch = this.fetch as typeof fetch;
    return this;
  }

  uninstall(): void {
    if (this.original) globalThis.fetch = this.original;
  }
}
