import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ensureDesktopMediaTicket, resetMediaTicketRequests } from '.';
import { peekMediaTicket, publishDesktopAuthToken, storeMediaTickets } from '../desktopRuntime';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json, type RecordedRequest } from '../../test/fakeApi';

const API = 'https://api.example.test';

// The service: a ticket for every path asked, "t:" + the path.
function ticketsFor(request: RecordedRequest, extra: Record<string, unknown> = {}): Response {
  const { paths } = JSON.parse(request.body!) as { paths: string[] };
  return json({ tickets: Object.fromEntries(paths.map((path) => [path, 't:' + path])), expires_in: 900, ...extra });
}

function pathsOf(request: RecordedRequest): string[] {
  return (JSON.parse(request.body!) as { paths: string[] }).paths;
}

let api: FakeApi;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(Date.parse('2026-03-01T12:00:00Z'));
  resetMediaTicketRequests();
  new FakeDesktop().install({ isDesktop: true, apiOrigin: API });
  publishDesktopAuthToken('tok');
  api = new FakeApi().on('POST', '/api/media/ticket', (request: RecordedRequest) => ticketsFor(request)).install();
});
afterEach(() => {
  api.uninstall();
  publishDesktopAuthToken(null);
  vi.useRealTimers();
});

describe('ensureDesktopMediaTicket', () => {
  it('batches the requests of one task, 100 paths at a time, in order', async () => {
    const paths = Array.from({ length: 150 }, (_, i) => `/api/audio/${i}.mp3`);
    const answers = await Promise.all(paths.map((path) => ensureDesktopMediaTicket(path)));
    expect(answers.every(Boolean)).toBe(true);
    const requests = api.requestsTo('/api/media/ticket');
    expect(requests.map(pathsOf)).toEqual([paths.slice(0, 100), paths.slice(100)]);
    expect(requests[0]).toMatchObject({
      url: API + '/api/media/ticket',
      method: 'POST',
      headers: { authorization: 'Bearer tok', 'content-type': 'application/json' },
    });
    expect(peekMediaTicket('/api/audio/149.mp3')).toBe('t:/api/audio/149.mp3');
  });

  it('asks once for a path asked twice, and not at all for a held ticket', async () => {
    storeMediaTickets({ '/api/held': 'h' }, 900);
    const answers = await Promise.all([
      ensureDesktopMediaTicket('/api/a'),
      ensureDesktopMediaTicket('/api/a'),
      ensureDesktopMediaTicket('/api/held'),
    ]);
    expect(answers).toEqual([true, true, true]);
    expect(api.requests.map(pathsOf)).toEqual([['/api/a']]);
  });

  it('asks again for a ticket with four minutes left', async () => {
    storeMediaTickets({ '/api/a': 'old' }, 240);
    await expect(ensureDesktopMediaTicket('/api/a')).resolves.toBe(true);
    expect(api.requests).toHaveLength(1);
    expect(peekMediaTicket('/api/a')).toBe('t:/api/a');
  });

  it('keeps tickets for an hour when the answer gives no lifetime', async () => {
    api.on('POST', '/api/media/ticket', (request: RecordedRequest) => ticketsFor(request, { expires_in: undefined }));
    await ensureDesktopMediaTicket('/api/a');
    vi.advanceTimersByTime((3600 - 300) * 1000 - 1);
    expect(peekMediaTicket('/api/a')).toBe('t:/api/a');
    vi.advanceTimersByTime(1);
    expect(peekMediaTicket('/api/a')).toBeNull();
  });

  it.each<[string, Response]>([
    ['a failed status', json({ tickets: { '/api/a': 't' } }, 401)],
    ['no tickets object', json({ expires_in: 60 })],
    ['an empty ticket', json({ tickets: { '/api/a': '' } })],
    ['a ticket that is not text', json({ tickets: { '/api/a': 5 } })],
    ['a body that is not JSON', new Response('<html>', { status: 200 })],
  ])('%s gives no ticket', async (_name, answer) => {
    api.on('POST', '/api/media/ticket', answer);
    await expect(ensureDesktopMediaTicket('/api/a')).resolves.toBe(false);
  });

  it('answers false without asking when signed out or off the packaged origin', async () => {
    publishDesktopAuthToken(null);
    await expect(ensureDesktopMediaTicket('/api/a')).resolves.toBe(false);
    publishDesktopAuthToken('tok');
    new FakeDesktop().install();
    await expect(ensureDesktopMediaTicket('/api/a')).resolves.toBe(false);
    expect(api.requests).toEqual([]);
  });

  it('a reset answers the waiting callers false and throws the late answer away', async () => {
    let answer!: () => void;
    api.on('POST', '/api/media/ticket', (request: RecordedRequest) => new Promise<Response>((resolve) => (answer = () => resolve(ticketsFor(request)))));
    const waiting = ensureDesktopMediaTicket('/api/a');
    await vi.waitFor(() => expect(api.requests).toHaveLength(1));
    resetMediaTicketRequests();
    answer();
    await expect(waiting).resolves.toBe(false);
    expect(peekMediaTicket('/api/a')).toBeNull();
  });

  it('a reset clears the held tickets and fails callers not yet sent', async () => {
    storeMediaTickets({ '/api/held': 'h' }, 900);
    const waiting = ensureDesktopMediaTicket('/api/b');
    resetMediaTicketRequests();
    await expect(waiting).resolves.toBe(false);
    expect(peekMediaTicket('/api/held')).toBeNull();
  });
});
