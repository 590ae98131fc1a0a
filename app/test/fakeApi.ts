// The one fake `fetch` for page tests: records URL, method, headers and body
// of every request and answers real `Response` objects from a route table.

export interface RecordedRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | null;
}

export type Route = (request: RecordedRequest) => Response | Promise<Response>;

export function json(body: unknown, status = 200, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json', ...headers },
  });
}

function abortError(): DOMException {
  return new DOMException('The operation was aborted.', 'AbortError');
}

// A route for a request the service never answers.
export const neverAnswers: Route = () => new Promise<Response>(() => {});

export class FakeApi {
  readonly requests: RecordedRequest[] = [];
  private readonly routes: { method: string; match: string | RegExp; route: Route }[] = [];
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
    const recorded: RecordedRequest = { url, method, headers, body };
    this.requests.push(recorded);
    const signal = init.signal ?? request?.signal;
    if (signal?.aborted) throw abortError();
    const path = new URL(url, 'http://page.invalid').pathname;
    const found = this.routes.find(
      ({ method: m, match }) => (m === method || m === '*') && (typeof match === 'string' ? match === path : match.test(url)),
    );
    const answer = Promise.resolve(found ? found.route(recorded) : json({ detail: 'not found' }, 404));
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
