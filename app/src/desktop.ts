// The page's way into the desktop shell: a host-provided invoke on
// window.corvenlyDesktop first, then the shell's IPC global; outside the
// shell every command resolves to null.

export type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;

interface DesktopWindow {
  corvenlyDesktop?: { isDesktop?: boolean; invoke?: Invoke };
  __CORVENLY_IPC__?: { invoke?: Invoke };
}

export const FALLBACK_ERROR = 'Something went wrong on this Mac. Try again.';

function desktopWindow(): DesktopWindow | undefined {
  return typeof window === 'undefined' ? undefined : (window as unknown as DesktopWindow);
}

export function isDesktopRuntime(target: DesktopWindow | undefined = desktopWindow()): boolean {
  if (!target) return false;
  if (target.corvenlyDesktop?.isDesktop) return true;
  return typeof target.__CORVENLY_IPC__?.invoke === 'function';
}

export function toDesktopError(value: unknown): Error {
  if (value instanceof Error) return value;
  if (typeof value === 'string' && value.trim() !== '') return new Error(value.trim());
  if (value && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
    return new Error((value as { message: string }).message);
  }
  return new Error(FALLBACK_ERROR);
}

export async function invokeDesktopCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  target: DesktopWindow | undefined = desktopWindow(),
): Promise<T | null> {
  if (!target) return null;
  const hostInvoke = target.corvenlyDesktop?.invoke;
  const ipcInvoke = target.__CORVENLY_IPC__?.invoke;
  const invoke = typeof hostInvoke === 'function' ? hostInvoke : typeof ipcInvoke === 'function' ? ipcInvoke : null;
  if (!invoke) return null;
  try {
    return (await invoke(name, args)) as T;
  } catch (error) {
    throw toDesktopError(error);
  }
}
