// The command wrapper: the page's only way into native code.

import { desktopWindow, type Invoke } from '../desktopRuntime';

export const DESKTOP_FALLBACK_ERROR = 'Something went wrong on this computer. Try again.';

export function toDesktopError(value: unknown): Error {
  if (value instanceof Error) return value;
  if (typeof value === 'string' && value.trim() !== '') return new Error(value.trim());
  if (value !== null && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
    return new Error((value as { message: string }).message);
  }
  return new Error(DESKTOP_FALLBACK_ERROR);
}

function transport(): Invoke | null {
  const target = desktopWindow();
  if (!target) return null;
  const host = target.corvenlyDesktop?.invoke;
  if (typeof host === 'function') return host as Invoke;
  const ipc = target.__CORVENLY_IPC__?.invoke;
  return typeof ipc === 'function' ? ipc : null;
}

// Resolves to null when there is no transport (a browser page).
export async function invokeDesktopCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T | null> {
  const invoke = transport();
  if (!invoke) return null;
  try {
    return (await invoke(name, args)) as T;
  } catch (error) {
    throw toDesktopError(error);
  }
}
