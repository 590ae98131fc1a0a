import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  clearMediaTickets,
  mediaTicketPath,
  peekMediaTicket,
  resolveDesktopApiUrl,
  storeMediaTickets,
  MEDIA_TICKET_LIMIT,
} from '.';
import { FakeDesktop } from '../../test/fakeDesktop';

const API = 'https://api.example.test';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(Date.parse('2026-03-01T12:00:00Z'));
  clearMediaTickets();
});
afterEach(() => vi.useRealTimers());

describe('mediaTicketPath', () => {
  it.each([
    ['/api/media/a.mp3', '/api/media/a.mp3'],
    ['/api/media/a.mp3?x=1#t=3', '/api/media/a.mp3'],
    ['/api/media/../images/p.png', '/api/images/p.png'],
    ['/api/media/a b.mp3', '/api/media/a%20b.mp3'],
    ['/assets/a.png', null],
    ['api/media/a.mp3', null],
    ['https://api.example.test/api/media/a.mp3', null],
    ['', null],
  ])('%s -> %s', (text, path) => expect(mediaTicketPath(text)).toBe(path));
});

describe('ticket store', () => {
  it('keeps a ticket valid only while more than five minutes are left', () => {
    storeMediaTickets({ '/api/media/a.mp3': 'tA' }, 600);
    expect(peekMediaTicket('/api/media/a.mp3?start=1')).toBe('tA');
    expect(peekMediaTicket(API + '/api/media/a.mp3?media_ticket=old')).toBe('tA');
    vi.advanceTimersByTime(299_999);
    expect(peekMediaTicket('/api/media/a.mp3')).toBe('tA');
    vi.advanceTimersByTime(1);
    expect(peekMediaTicket('/api/media/a.mp3')).toBeNull(); // exactly 5 minutes left
  });

  it('counts a ticket with four minutes left as absent', () => {
    storeMediaTickets({ '/api/media/a.mp3': 'tA' }, 240);
    expect(peekMediaTicket('/api/media/a.mp3')).toBeNull();
  });

  it('drops the oldest paths beyond the limit; storing again makes a path the newest', () => {
    const first: Record<string, string> = {};
    for (let i = 0; i < MEDIA_TICKET_LIMIT; i += 1) first[`/api/m/${i}`] = `t${i}`;
    storeMediaTickets(first, 3600);
    storeMediaTickets({ '/api/m/0': 'again' }, 3600);
    storeMediaTickets({ '/api/m/new1': 'n1', '/api/m/new2': 'n2' }, 3600);
    expect(peekMediaTicket('/api/m/0')).toBe('again');
    expect(peekMediaTicket('/api/m/1')).toBeNull();
    expect(peekMediaTicket('/api/m/2')).toBeNull();
    expect(peekMediaTicket('/api/m/3')).toBe('t3');
    expect(peekMediaTicket('/api/m/new2')).toBe('n2');
  });

  it('clearMediaTickets forgets every ticket', () => {
    storeMediaTickets({ '/api/media/a.mp3': 'tA' }, 3600);
    clearMediaTickets();
    expect(peekMediaTicket('/api/media/a.mp3')).toBeNull();
  });
});

describe('resolveDesktopApiUrl with a media ticket', () => {
  it.each([
    ['/api/media/a.mp3', `${API}/api/media/a.mp3?media_ticket=tA`],
    ['/api/media/a.mp3?x=1', `${API}/api/media/a.mp3?x=1&media_ticket=tA`],
    ['/api/media/a.mp3?media_ticket=mine', `${API}/api/media/a.mp3?media_ticket=mine`],
    ['/api/media/other.mp3', `${API}/api/media/other.mp3`],
  ])('%s', (path, url) => {
    new FakeDesktop().install({ isDesktop: true, apiOrigin: API });
    storeMediaTickets({ '/api/media/a.mp3': 'tA' }, 3600);
    expect(resolveDesktopApiUrl(path, { withMediaTicket: true })).toBe(url);
    expect(resolveDesktopApiUrl(path)).toBe(API + path);
  });

  it('leaves the URL alone off the packaged origin', () => {
    new FakeDesktop().install();
    storeMediaTickets({ '/api/media/a.mp3': 'tA' }, 3600);
    expect(resolveDesktopApiUrl('/api/media/a.mp3', { withMediaTicket: true })).toBe('/api/media/a.mp3');
  });
});
