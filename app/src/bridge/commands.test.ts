import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DESKTOP_FALLBACK_STATUS, getDesktopStatus, invokeDesktopCommand, setDesktopModelPackState, toDesktopError } from '.';
import { FakeDesktop, neverAnswers } from '../../test/fakeDesktop';
import { COMMAND_DEADLINES_MS, NATIVE_NO_ANSWER, NoAnswerError } from './commands';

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

describe('deadlines', () => {
  type StatusWindow = Window & { __CORVENLY_STORE_STATUS__?: unknown };
  const storeSays = (detail: Record<string, unknown>) => {
    (window as StatusWindow).__CORVENLY_STORE_STATUS__ = detail;
    window.dispatchEvent(new CustomEvent('corvenly:store-status', { detail }));
  };

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    delete (window as StatusWindow).__CORVENLY_STORE_STATUS__;
    vi.useRealTimers();
  });

  it('a command that never answers fails in words at its deadline; one the person answers has none', async () => {
    new FakeDesktop().on('desktop_get_status', neverAnswers).on('desktop_pick_folder', neverAnswers).install();
    const status = invokeDesktopCommand('desktop_get_status');
    const picked = invokeDesktopCommand('desktop_pick_folder');
    const settled = vi.fn();
    status.then(settled, settled);
    picked.then(settled, settled);
    await vi.advanceTimersByTimeAsync(COMMAND_DEADLINES_MS.desktop_get_status - 1);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(status).rejects.toMatchObject({ name: 'NoAnswerError', message: NATIVE_NO_ANSWER });
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(settled).toHaveBeenCalledTimes(1);
  });

  it('while the store is prepared the deadline waits, and counts again once it is ready', async () => {
    const release = new FakeDesktop().on('desktop_get_status', { vault: {} }).install().hold('desktop_get_status');
    storeSays({ state: 'preparing' });
    const status = invokeDesktopCommand('desktop_get_status');
    const settled = vi.fn();
    status.then(settled, settled);
    const deadline = COMMAND_DEADLINES_MS.desktop_get_status;
    await vi.advanceTimersByTimeAsync(5 * deadline);
    expect(settled).not.toHaveBeenCalled();
    storeSays({ state: 'ready' });
    await vi.advanceTimersByTimeAsync(deadline - 1);
    expect(settled).not.toHaveBeenCalled();
    // An answer in time is the answer.
    release();
    await expect(status).resolves.toEqual({ vault: {} });
  });

  it('the late answer still reaches who asks for it', async () => {
    const release = new FakeDesktop().on('desktop_auth_get_session', 'late').install().hold('desktop_auth_get_session');
    const read = invokeDesktopCommand('desktop_auth_get_session');
    const failure = read.catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(COMMAND_DEADLINES_MS.desktop_auth_get_session);
    const error = await failure;
    expect(error).toBeInstanceOf(NoAnswerError);
    release();
    await expect((error as NoAnswerError).late).resolves.toBe('late');
  });
});
