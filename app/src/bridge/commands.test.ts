import { describe, expect, it } from 'vitest';
import { DESKTOP_FALLBACK_STATUS, getDesktopStatus, invokeDesktopCommand, setDesktopModelPackState, toDesktopError } from '.';
import { FakeDesktop } from '../../test/fakeDesktop';

describe('toDesktopError', () => {
  const error = new Error('kept');
  it.each([
    [error, 'kept'],
    ['  spaced out  ', 'spaced out'],
    ['', 'Something went wrong on this computer. Try again.'],
    ['   ', 'Something went wrong on this computer. Try again.'],
    [{ message: 'from object' }, 'from object'],
    [42, 'Something went wrong on this computer. Try again.'],
    [null, 'Something went wrong on this computer. Try again.'],
  ])('%j', (value, message) => {
    expect(toDesktopError(value).message).toBe(message);
  });
  it('returns an Error as it is', () => expect(toDesktopError(error)).toBe(error));
});

describe('invokeDesktopCommand', () => {
  it('resolves to null in a browser, and wrappers fall back', async () => {
    await expect(invokeDesktopCommand('desktop_get_status')).resolves.toBeNull();
    await expect(getDesktopStatus()).resolves.toEqual(DESKTOP_FALLBACK_STATUS);
    const packs = await setDesktopModelPackState('deep_sensemaker', false, true);
    expect(packs.find((p) => p.id === 'deep_sensemaker')).toMatchObject({ enabled: false, installed: true });
    expect(packs.find((p) => p.id === 'core_custodial')).toMatchObject({ enabled: true, installed: false });
  });

  it('prefers the host invoke over the IPC global and passes an empty object by default', async () => {
    const ipc = new FakeDesktop().on('x', 'ipc');
    const host = new FakeDesktop().on('x', 'host');
    ipc.install({ isDesktop: true, invoke: host.invoke });
    await expect(invokeDesktopCommand('x')).resolves.toBe('host');
    expect(host.calls).toEqual([{ name: 'x', args: {} }]);
    expect(ipc.calls).toEqual([]);
  });

  it('rejects with the native text trimmed', async () => {
    new FakeDesktop().reject('desktop_get_status', '  store is locked  ').install();
    await expect(getDesktopStatus()).rejects.toThrow(/^store is locked$/);
  });
});
