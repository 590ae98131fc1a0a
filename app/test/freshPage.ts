// A fresh page for tests of module state that lives for a page's life: the
// bridge and the runtime are evaluated anew, as after a reload.
import { vi } from 'vitest';

// The window listeners the last page's bridge installed go: a callback
// dispatched later reaches the next page's handlers only.
export async function uninstallPageListeners(): Promise<void> {
  // Only a page that installed them loads the bridge for this.
  if (!('__corvenlyBridgeListeners__' in window)) return;
  (await import('../src/bridge/listeners')).uninstallDesktopBridgeListeners();
}

export async function freshPage() {
  await uninstallPageListeners();
  vi.resetModules();
  const runtime = await import('../src/desktopRuntime');
  const bridge = await import('../src/bridge');
  return { runtime, bridge };
}

// Collects the page events of `names` dispatched on window until stopped.
export function recordWindowEvents(names: string[]) {
  const seen: { name: string; detail: unknown }[] = [];
  const listener = (event: Event) => seen.push({ name: event.type, detail: (event as CustomEvent).detail });
  for (const name of names) window.addEventListener(name, listener);
  return {
    seen,
    stop: () => {
      for (const name of names) window.removeEventListener(name, listener);
    },
  };
}
