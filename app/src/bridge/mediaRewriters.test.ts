// The rewriters patch the page's prototypes once per window, so this file
// installs them once, after stubbing what jsdom lacks (playback, new windows).
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMediaRewriters, resetMediaTicketRequests } from '.';
import { clearMediaTickets, publishDesktopAuthToken, storeMediaTickets } from '../desktopRuntime';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json, type RecordedRequest } from '../../test/fakeApi';

const API = 'https://api.example.test';
const PAUSE = 'The play() request was interrupted by a call to pause().';
const LOAD = 'The play() request was interrupted by a new load request.';

// What the built-in play saw: the element's src at the time of the call.
const played: (string | null)[] = [];

interface FakeWindow {
  opener: unknown;
  closed: boolean;
  location: { href: string };
  close(): void;
}
const opened: { url: string; target?: string; features?: string; window: FakeWindow }[] = [];

beforeAll(() => {
  HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
    played.push(this.getAttribute('src'));
    return Promise.resolve();
  };
  HTMLMediaElement.prototype.pause = function () {};
  window.open = ((url?: string, target?: string, features?: string) => {
    const win: FakeWindow = {
      opener: window,
      closed: false,
      location: { href: String(url) },
      close() {
        this.closed = true;
      },
    };
    opened.push({ url: String(url), target, features, window: win });
    return win as unknown as Window;
  }) as typeof window.open;
  installMediaRewriters();
});

function ticketsFor(request: RecordedRequest): Response {
  const { paths } = JSON.parse(request.body!) as { paths: string[] };
  return json({ tickets: Object.fromEntries(paths.map((path) => [path, 'T' + path.length])), expires_in: 900 });
}

let api: FakeApi;
let ticketAnswers: ((request: RecordedRequest) => Response)[];

beforeEach(() => {
  resetMediaTicketRequests();
  played.length = 0;
  opened.length = 0;
  ticketAnswers = [];
  new FakeDesktop().install({ isDesktop: true, apiOrigin: API });
  publishDesktopAuthToken('tok');
  // Answers in turn from `ticketAnswers`, then tickets for everything.
  api = new FakeApi()
    .on('POST', '/api/media/ticket', (request: RecordedRequest) => (ticketAnswers.shift() ?? ticketsFor)(request))
    .install();
});
afterEach(() => {
  api.uninstall();
  publishDesktopAuthToken(null);
  vi.useRealTimers();
});

const failing = () => json({ detail: 'unavailable' }, 503);

function audioWith(src: string): HTMLAudioElement {
  const audio = document.createElement('audio');
  audio.src = src;
  return audio;
}

function ticketed(path: string): string {
  return `${API}${path}?media_ticket=T${path.length}`;
}

describe('element sources', () => {
  it('150 sources set in one task make two ticket requests and all get their tickets', async () => {
    const elements = Array.from({ length: 150 }, (_, i) => audioWith(`/api/audio/${i}.mp3`));
    expect(elements[0].getAttribute('src')).toBeNull(); // waits for its ticket
    await vi.waitFor(() => expect(elements[149].getAttribute('src')).toBe(ticketed('/api/audio/149.mp3')));
    expect(api.requests.map((r) => JSON.parse(r.body!).paths.length)).toEqual([100, 50]);
  });

  it('a second source set quickly replaces the first, which is never applied', async () => {
    const audio = document.createElement('audio');
    const seen: (string | null)[] = [];
    const observer = new MutationObserver((records) => records.forEach(() => seen.push(audio.getAttribute('src'))));
    observer.observe(audio, { attributes: true, attributeFilter: ['src'] });
    audio.src = '/api/audio/first.mp3';
    audio.src = '/api/audio/second.mp3';
    await vi.waitFor(() => expect(audio.getAttribute('src')).toBe(ticketed('/api/audio/second.mp3')));
    await Promise.resolve();
    observer.disconnect();
    expect(seen).toEqual([ticketed('/api/audio/second.mp3')]);
  });

  it('play waits for the ticket and then plays the ticketed source at the deferred position and rate', async () => {
    const audio = audioWith('/api/audio/a.mp3');
    const playing = audio.play();
    audio.currentTime = 30;
    audio.playbackRate = 1.5;
    expect(audio.currentTime).toBe(30);
    expect(played).toEqual([]);
    await playing;
    expect(played).toEqual([ticketed('/api/audio/a.mp3')]);
    expect(audio.currentTime).toBe(30);
    expect(audio.playbackRate).toBe(1.5);
  });

  it('pause before the ticket rejects the waiting play as the element would', async () => {
    const audio = audioWith('/api/audio/a.mp3');
    const playing = audio.play();
    audio.pause();
    await expect(playing).rejects.toMatchObject({ name: 'AbortError', message: PAUSE });
    await vi.waitFor(() => expect(audio.getAttribute('src')).toBe(ticketed('/api/audio/a.mp3')));
    expect(played).toEqual([]);
  });

  it('a new source rejects the waiting play', async () => {
    const audio = audioWith('/api/audio/a.mp3');
    const playing = audio.play();
    audio.src = '/api/audio/b.mp3';
    await expect(playing).rejects.toMatchObject({ name: 'AbortError', message: LOAD });
  });

  it('a plain source set while a ticket is awaited ends the deferral: play goes straight through', async () => {
    const audio = audioWith('/api/audio/a.mp3');
    audio.src = 'https://cdn.example.test/a.mp3';
    await audio.play();
    expect(played).toEqual(['https://cdn.example.test/a.mp3']);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(audio.getAttribute('src')).toBe('https://cdn.example.test/a.mp3');
  });

  it('setAttribute, poster, images, sources and the Audio constructor are rewritten too', async () => {
    storeMediaTickets({ '/api/images/p.png': 'held' }, 900);
    const image = document.createElement('img');
    image.setAttribute('SRC', '/api/images/p.png');
    expect(image.getAttribute('src')).toBe(`${API}/api/images/p.png?media_ticket=held`);
    image.setAttribute('alt', '/api/not-a-source');
    expect(image.getAttribute('alt')).toBe('/api/not-a-source');

    const video = document.createElement('video');
    video.poster = '/api/images/poster.jpg';
    const source = document.createElement('source');
    source.src = '/api/video/v.mp4';
    const audio = new Audio('/api/audio/c.mp3');
    expect(audio).toBeInstanceOf(HTMLAudioElement);
    await vi.waitFor(() => expect(audio.getAttribute('src')).toBe(ticketed('/api/audio/c.mp3')));
    expect(video.getAttribute('poster')).toBe(ticketed('/api/images/poster.jpg'));
    expect(source.getAttribute('src')).toBe(ticketed('/api/video/v.mp4'));
    expect(api.requests).toHaveLength(1);
    expect(new Audio('https://cdn.example.test/x.mp3').getAttribute('src')).toBe('https://cdn.example.test/x.mp3');
  });

  it('outside the packaged origin nothing is rewritten and no ticket is asked for', async () => {
    new FakeDesktop().install();
    const image = document.createElement('img');
    image.src = '/api/images/p.png';
    expect(image.getAttribute('src')).toBe('/api/images/p.png');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(api.requests).toEqual([]);
  });

  it('retries after 2, 5 and 15 seconds, then applies the URL without a ticket', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    ticketAnswers = [failing, failing, failing, failing];
    const image = document.createElement('img');
    image.src = '/api/images/p.png';
    await vi.advanceTimersByTimeAsync(1999);
    expect(api.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(api.requests).toHaveLength(3);
    expect(image.getAttribute('src')).toBeNull();
    await vi.advanceTimersByTimeAsync(15000);
    expect(api.requests).toHaveLength(4);
    expect(image.getAttribute('src')).toBe(`${API}/api/images/p.png`);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(api.requests).toHaveLength(4);
  });
});

describe('window.open', () => {
  it('opens a blank window at once and sends it to the ticketed URL once a retry gets the ticket', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    ticketAnswers = [failing];
    const answer = window.open('/api/docs/guide.pdf', '_blank', 'noopener, NoReferrer,width=400');
    expect(answer).toBeNull(); // the caller asked for no opener
    expect(opened).toHaveLength(1);
    expect(opened[0]).toMatchObject({ url: 'about:blank', target: '_blank', features: 'width=400' });
    const blank = opened[0].window;
    expect(blank.opener).toBeNull();
    await vi.advanceTimersByTimeAsync(1999);
    expect(blank.location.href).toBe('about:blank');
    await vi.advanceTimersByTimeAsync(1);
    expect(blank.location.href).toBe(ticketed('/api/docs/guide.pdf'));
    expect(opened).toHaveLength(1);
  });

  it('closes the blank window and warns when no ticket comes', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    ticketAnswers = [failing, failing, failing, failing];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const answer = window.open('/api/docs/guide.pdf?page=2');
    expect(answer).toBe(opened[0].window as unknown as Window);
    await vi.advanceTimersByTimeAsync(21_999);
    expect(opened[0].window.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.requests).toHaveLength(4);
    expect(opened[0].window.closed).toBe(true);
    expect(warn).toHaveBeenCalledWith('[desktop] Could not get a media ticket for', '/api/docs/guide.pdf');
  });

  it('opens the ticketed URL anew when the blank window was closed meanwhile', async () => {
    const answer = window.open('/api/docs/guide.pdf', 'doc');
    (answer as unknown as FakeWindow).close();
    await vi.waitFor(() => expect(opened).toHaveLength(2));
    expect(opened[1]).toMatchObject({ url: ticketed('/api/docs/guide.pdf'), target: 'doc' });
  });

  it('opens at once with a held ticket, and leaves other URLs alone', () => {
    storeMediaTickets({ '/api/docs/guide.pdf': 'held' }, 900);
    window.open('/api/docs/guide.pdf', '_blank', 'noopener');
    window.open('https://corvenly.com/help');
    expect(opened.map((o) => [o.url, o.features])).toEqual([
      [`${API}/api/docs/guide.pdf?media_ticket=held`, 'noopener'],
      ['https://corvenly.com/help', undefined],
    ]);
    expect(api.requests).toEqual([]);
  });
});

describe('recovery from a ticket that ran out', () => {
  async function playingWithStaleTicket() {
    storeMediaTickets({ '/api/audio/a.mp3': 'stale' }, 900);
    const audio = audioWith('/api/audio/a.mp3');
    expect(audio.getAttribute('src')).toBe(`${API}/api/audio/a.mp3?media_ticket=stale`);
    clearMediaTickets();
    audio.currentTime = 42;
    Object.defineProperty(audio, 'paused', { configurable: true, value: false });
    const pageSaw: Event[] = [];
    audio.addEventListener('error', (event) => pageSaw.push(event));
    return { audio, pageSaw };
  }

  it('swallows the error once, takes a new ticket and resumes where it was; a second error within a minute passes', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const { audio, pageSaw } = await playingWithStaleTicket();
    const recoveredAt = Date.now();
    audio.dispatchEvent(new Event('error'));
    expect(pageSaw).toHaveLength(0);
    await vi.waitFor(() => expect(audio.getAttribute('src')).toBe(ticketed('/api/audio/a.mp3')));
    expect(audio.currentTime).toBe(42);
    await vi.waitFor(() => expect(played).toEqual([ticketed('/api/audio/a.mp3')]));

    clearMediaTickets();
    vi.setSystemTime(recoveredAt + 59_999);
    audio.dispatchEvent(new Event('error'));
    expect(pageSaw).toHaveLength(1);
    vi.setSystemTime(recoveredAt + 60_000);
    audio.dispatchEvent(new Event('error'));
    expect(pageSaw).toHaveLength(1);
  });

  it('lets an error pass when the held ticket is the one that failed, or no ticket comes', async () => {
    const { audio, pageSaw } = await playingWithStaleTicket();
    storeMediaTickets({ '/api/audio/a.mp3': 'stale' }, 900);
    audio.dispatchEvent(new Event('error'));
    expect(pageSaw).toHaveLength(1);

    clearMediaTickets();
    ticketAnswers = [failing];
    audio.dispatchEvent(new Event('error'));
    expect(pageSaw).toHaveLength(1);
    await vi.waitFor(() => expect(pageSaw).toHaveLength(2));
    expect(audio.getAttribute('src')).toBe(`${API}/api/audio/a.mp3?media_ticket=stale`);
  });
});
