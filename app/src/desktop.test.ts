import { describe, expect, it } from 'vitest';
import { FALLBACK_ERROR, invokeDesktopCommand, isDesktopRuntime, toDesktopError } from './desktop';

describe('invokeDesktopCommand', () => {
  it('prefers the host invoke, falls back to the IPC global, and is null without either', async () => {
    const calls: string[] = [];
    const host = async (name: string) => (calls.push(`host:${name}`), 'h');
    const ipc = async (name: string) => (calls.push(`ipc:${name}`), 'i');
    expect(await invokeDesktopCommand('a', {}, { corvenlyDesktop: { invoke: host }, __CORVENLY_IPC__: { invoke: ipc } })).toBe('h');
    expect(await invokeDesktopCommand('b', {}, { __CORVENLY_IPC__: { invoke: ipc } })).toBe('i');
    expect(await invokeDesktopCommand('c', {}, {})).toBeNull();
    expect(calls).toEqual(['host:a', 'ipc:b']);
  });

  it('turns a bare error text into an Error with the trimmed text', async () => {
    const ipc = async () => Promise.reject('  Command x not found ');
    await expect(invokeDesktopCommand('x', {}, { __CORVENLY_IPC__: { invoke: ipc } })).rejects.toThrow(
      /^Command x not found$/,
    );
  });
});

describe('toDesktopError', () => {
  const cases: Array<[unknown, string]> = [
    ['text', 'text'],
    ['   ', FALLBACK_ERROR],
    [{ message: 'object' }, 'object'],
    [42, FALLBACK_ERROR],
  ];
  it.each(cases)('%j gives %s', (value, message) => {
    expect(toDesktopError(value).message).toBe(message);
  });
});

describe('isDesktopRuntime', () => {
  it('is true with the isDesktop member or the IPC global', () => {
    expect(isDesktopRuntime({ corvenlyDesktop: { isDesktop: true } })).toBe(true);
    expect(isDesktopRuntime({ __CORVENLY_IPC__: { invoke: async () => null } })).toBe(true);
    expect(isDesktopRuntime({})).toBe(false);
  });
});
