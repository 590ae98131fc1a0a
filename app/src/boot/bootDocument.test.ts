// The built boot document's inline scripts, run as the webview runs them.
import { describe, expect, it } from 'vitest';
import { readFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM, VirtualConsole, type DOMWindow } from 'jsdom';

const built = join(dirname(fileURLToPath(import.meta.url)), '../../static/dist/index.html');

function load(options: { theme?: string; systemDark?: boolean } = {}) {
  if (!existsSync(built)) throw new Error(`${built} is missing: build the web client first (npm run build)`);
  const timers: { fn: () => void; ms: number }[] = [];
  // jsdom reports a reload as navigation it does not implement.
  const navigations: string[] = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (error: Error) => navigations.push(error.message));
  const dom = new JSDOM(readFileSync(built, 'utf8'), {
    virtualConsole,
    url: 'http://corvenly-asset.localhost/',
    runScripts: 'dangerously',
    beforeParse(window: DOMWindow) {
      if (options.theme !== undefined) window.localStorage.setItem('corvenly-theme', options.theme);
      window.matchMedia = ((query: string) => ({
        matches: query.includes('dark') && options.systemDark === true,
      })) as unknown as typeof window.matchMedia;
      window.setTimeout = ((fn: () => void, ms: number) => {
        timers.push({ fn, ms });
        return timers.length;
      }) as unknown as typeof window.setTimeout;
    },
  });
  return { document: dom.window.document, timers, navigations };
}

describe('theme pre-paint', () => {
  it.each([
    [{ theme: 'dark', systemDark: false }, true],
    [{ theme: 'light', systemDark: true }, false],
    [{ theme: 'system', systemDark: true }, true],
    [{ systemDark: true }, true],
    [{ systemDark: false }, false],
  ])('%j -> dark %s', (options, dark) => {
    const { document } = load(options);
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
  });
});

describe('boot watchdog', () => {
  it('after 30 s without a mount shows the fallback and wires Reload', () => {
    const { document, timers, navigations } = load();
    const watchdog = timers.find((t) => t.ms === 30000);
    expect(watchdog).toBeDefined();
    const boot = document.getElementById('app-boot')!;
    expect(boot.getAttribute('role')).toBe('status');
    expect(document.getElementById('app-boot-alert')!.textContent).toBe('');
    watchdog!.fn();
    expect(boot.classList.contains('boot-stalled')).toBe(true);
    const alert = document.getElementById('app-boot-alert')!;
    expect(alert.querySelector('h1')!.textContent).toBe('This is taking longer than expected');
    expect(alert.textContent).toContain(
      'Corvenly could not finish loading. Reloading the page usually fixes it. If it keeps happening, please contact support.',
    );
    (document.getElementById('app-boot-reload') as HTMLButtonElement).click();
    expect(navigations.some((m) => m.includes('navigation'))).toBe(true);
  });

  it('does nothing once the client has mounted', () => {
    const { document, timers } = load();
    document.getElementById('root')!.replaceChildren(document.createElement('div'));
    timers.find((t) => t.ms === 30000)!.fn();
    expect(document.getElementById('app-boot')).toBeNull();
  });
});

describe('boot document', () => {
  it('carries no outside script and the head the shell expects', () => {
    const { document } = load();
    const scripts = [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src')!);
    expect(scripts.every((src) => src.startsWith('/assets/'))).toBe(true);
    expect(document.querySelector('meta[name="theme-color"]')!.getAttribute('content')).toBe('#0E0E10');
    expect(document.querySelector('link[rel="manifest"]')!.getAttribute('href')).toBe('/site.webmanifest');
    expect(document.documentElement.lang).toBe('en');
  });
});
