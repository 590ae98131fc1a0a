import { describe, expect, it, beforeEach } from 'vitest';
import {
  getDesktopApiOrigin,
  isDesktopRuntime,
  isPackagedDesktopOrigin,
  peekDesktopAuthToken,
  publishDesktopAuthToken,
  resolveDesktopApiUrl,
  resolveDesktopWebSocketUrl,
  resolveDesktopWebSocketUrlWithTicket,
  desktopSocketNeedsTicket,
  BUILT_IN_API_ORIGIN,
  isShellOriginUrl,
} from '.';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json } from '../../test/fakeApi';

const API = 'https://api.example.test';

beforeEach(() => publishDesktopAuthToken(null));

describe('shell detection and API origin', () => {
  const cases: {
    name: string;
    members?: Record<string, unknown>;
    ipc?: boolean;
    desktop: boolean;
    packaged: boolean;
    origin: string;
    user: string;
  }[] = [
    { name: 'browser', desktop: false, packaged: false, origin: BUILT_IN_API_ORIGIN, user: '/api/user' },
    {
      name: 'host origin with trailing slashes',
      members: { isDesktop: true, apiOrigin: API + '//' },
      desktop: true,
      packaged: true,
      origin: API,
      user: API + '/api/user',
    },
    {
      name: 'IPC global before the init script ran',
      members: {},
      ipc: true,
      desktop: true,
      packaged: false,
      origin: BUILT_IN_API_ORIGIN,
      user: '/api/user',
    },
    {
      name: 'empty host origin',
      members: { isDesktop: true, apiOrigin: '' },
      desktop: true,
      packaged: false,
      origin: BUILT_IN_API_ORIGIN,
      user: '/api/user',
    },
  ];
  it.each(cases)('$name', ({ members, ipc, desktop, packaged, origin, user }) => {
    if (members) {
      new FakeDesktop().install(members);
      if (!ipc) delete (window as unknown as Record<string, unknown>).__CORVENLY_IPC__;
    }
    expect(isDesktopRuntime()).toBe(desktop);
    expect(isPackagedDesktopOrigin()).toBe(packaged);
    expect(getDesktopApiOrigin()).toBe(origin);
    expect(resolveDesktopApiUrl('/api/user')).toBe(user);
  });

  it('leaves paths outside /api/ and empty paths alone', () => {
    new FakeDesktop().install({ isDesktop: true, apiOrigin: API });
    expect(resolveDesktopApiUrl('')).toBe('');
    expect(resolveDesktopApiUrl('/assets/x.js')).toBe('/assets/x.js');
    expect(resolveDesktopApiUrl('/api/v2/saved?limit=5')).toBe(API + '/api/v2/saved?limit=5');
  });
});

describe('the shell\'s own origins', () => {
  it.each([
    ['corvenly-app://localhost/', true],
    ['corvenly-app://localhost/settings?x=1', true],
    ['http://corvenly-app.localhost/', true],
    ['corvenly-asset://localhost/file', true],
    ['http://corvenly-asset.localhost/', true],
    ['http://localhost:5173/', false],
    ['https://app.corvenly.com/', false],
    ['https://corvenly-app.localhost.example/', false],
    ['not a url', false],
  ])('%s -> %s', (href, own) => expect(isShellOriginUrl(href)).toBe(own));
});

describe('token slot', () => {
  it('trims, clears on blank, and is hidden in a browser', () => {
    publishDesktopAuthToken('  tok  ');
    expect(peekDesktopAuthToken()).toBeNull();
    new FakeDesktop().install();
    expect(peekDesktopAuthToken()).toBe('tok');
    publishDesktopAuthToken('   ');
    expect(peekDesktopAuthToken()).toBeNull();
  });
});

describe('socket URLs', () => {
  it('desktop but not packaged: the token goes into the URL, encoded, once', () => {
    new FakeDesktop().install();
    publishDesktopAuthToken('a b');
    const host = window.location.host;
    expect(resolveDesktopWebSocketUrl('ws/notifications')).toBe(`ws://${host}/ws/notifications?token=a%20b`);
    expect(resolveDesktopWebSocketUrl('/ws?x=1')).toBe(`ws://${host}/ws?x=1&token=a%20b`);
    expect(resolveDesktopWebSocketUrl('/ws?token=old')).toBe(`ws://${host}/ws?token=old`);
    expect(desktopSocketNeedsTicket()).toBe(false);
  });

  it('packaged: never a token in the URL; a ticket from the service', async () => {
    new FakeDesktop().install({ isDesktop: true, apiOrigin: API });
    publishDesktopAuthToken('tok');
    expect(resolveDesktopWebSocketUrl('/ws/notifications')).toBe('wss://api.example.test/ws/notifications');
    expect(desktopSocketNeedsTicket()).toBe(true);
    const api = new FakeApi().on('POST', '/api/ws/ticket', json({ ticket: 't1' })).install();
    try {
      await expect(resolveDesktopWebSocketUrlWithTicket('/ws/notifications')).resolves.toBe(
        'wss://api.example.test/ws/notifications?ticket=t1',
      );
      expect(api.requests[0]).toMatchObject({
        url: API + '/api/ws/ticket',
        method: 'POST',
        headers: { authorization: 'Bearer tok' },
        body: null,
      });
    } finally {
      api.uninstall();
    }
  });

  it.each([
    [json({ ticket: 't' }, 503), 'WebSocket ticket request returned HTTP 503'],
    [json({ ticket: '' }), 'WebSocket ticket response carried no ticket'],
    [json({}), 'WebSocket ticket response carried no ticket'],
  ])('ticket failure %#', async (response, message) => {
    new FakeDesktop().install({ isDesktop: true, apiOrigin: API });
    publishDesktopAuthToken('tok');
    const api = new FakeApi().on('POST', '/api/ws/ticket', response).install();
    try {
      await expect(resolveDesktopWebSocketUrlWithTicket('/ws')).rejects.toThrow(message);
    } finally {
      api.uninstall();
    }
  });
});
