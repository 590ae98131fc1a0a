// The command wrapper: the page's only way into native code.

import { desktopWindow, peekDesktopStoreStatus, subscribeDesktopStoreStatus, type Invoke } from '../desktopRuntime';
import {
  isCurrentSignIn,
  readSignInAgain,
  readyToSend,
  SIGNED_OUT_SINCE,
  SignInChangedError,
  type SignInTicket,
} from './signInGeneration';

export const DESKTOP_FALLBACK_ERROR = 'Something went wrong on this computer. Try again.';
export const NATIVE_NO_ANSWER = 'Corvenly on this computer did not answer in time.';

export function toDesktopError(value: unknown): Error {
  if (value instanceof Error) return value;
  if (typeof value === 'string' && value.trim() !== '') return new Error(value.trim());
  if (value !== null && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
    return new Error((value as { message: string }).message);
  }
  return new Error(DESKTOP_FALLBACK_ERROR);
}

// A command that answered something other than what it answers.
export const NATIVE_UNREADABLE = 'Corvenly on this computer gave an answer that could not be read.';

// "Could not <step>: <why>." for a step that failed, `why` being the
// failure's text without its closing full stops.
export function failedStepText(step: string, failure: unknown): string {
  const why = toDesktopError(failure).message.trim().replace(/\.+$/, '');
  return `Could not ${step}: ${why}.`;
}

// How long the page waits for the commands a screen, a sign-in or a pass
// waits on. Past it the waiter gets a `NoAnswerError`; the command may still
// finish natively, and its answer then reaches only who asks for it through
// `late`. Commands the person answers (the folder picker) or that carry
// their own bounds (the update's download and install) have none, nor do
// the cache writes that nobody waits for.
const READ_MS = 20_000;
const WRITE_MS = 60_000;
export const COMMAND_DEADLINES_MS: Readonly<Record<string, number>> = {
  desktop_auth_get_session: READ_MS,
  desktop_auth_set_session: READ_MS,
  // It empties the offline copy and compacts the store file.
  desktop_auth_clear_session: WRITE_MS,
  desktop_auth_start_pkce: READ_MS,
  desktop_auth_verify_deep_link: READ_MS,
  desktop_get_status: READ_MS,
  desktop_set_vault_config: READ_MS,
  desktop_get_update_status: READ_MS,
  desktop_set_update_preferences: READ_MS,
  desktop_get_all_api_cache: READ_MS,
  desktop_list_library_items: READ_MS,
  desktop_search_library_items: READ_MS,
  desktop_get_library_item: READ_MS,
  desktop_get_mirror_fingerprints: READ_MS,
  desktop_list_kept_item_ids: READ_MS,
  desktop_vault_tracked_item_ids: READ_MS,
  desktop_apply_changes_and_hydrate: WRITE_MS,
  desktop_vault_write: WRITE_MS,
  desktop_vault_remove: WRITE_MS,
  // Uploads run on natively past it; a pass asked for meanwhile answers busy.
  desktop_intake_pass: 2 * WRITE_MS,
};

export class NoAnswerError extends Error {
  constructor(
    readonly command: string,
    // The command's own answer, whenever it comes.
    readonly late: Promise<unknown>,
  ) {
    super(NATIVE_NO_ANSWER);
    this.name = 'NoAnswerError';
  }
}

export function isNoAnswer(error: unknown): error is NoAnswerError {
  return error instanceof NoAnswerError;
}

// While the shell prepares the store (the one-time rebuild after an update)
// every command that needs it waits for that, which the page says apart:
// the time counts from when the store is ready.
function withinDeadline<T>(name: string, answer: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let done = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let unsubscribe = () => {};
    const finish = () => {
      done = true;
      clearTimeout(timer);
      unsubscribe();
    };
    const arm = () => {
      timer = setTimeout(() => {
        if (done) return;
        if (peekDesktopStoreStatus()?.state === 'preparing') {
          unsubscribe = subscribeDesktopStoreStatus((status) => {
            if (status.state !== 'ready') return;
            unsubscribe();
            unsubscribe = () => {};
            if (!done) arm();
          });
          return;
        }
        finish();
        reject(new NoAnswerError(name, answer));
      }, ms);
    };
    arm();
    answer.then(
      (value) => {
        if (done) return;
        finish();
        resolve(value);
      },
      (error: unknown) => {
        if (done) return;
        finish();
        reject(error);
      },
    );
  });
}

function transport(): Invoke | null {
  const target = desktopWindow();
  if (!target) return null;
  const host = target.corvenlyDesktop?.invoke;
  if (typeof host === 'function') return host as Invoke;
  const ipc = target.__CORVENLY_IPC__?.invoke;
  return typeof ipc === 'function' ? ipc : null;
}

export interface CommandOptions {
  // The sign-in the work began under: the command waits for a sign-in
  // change under way and for a read of the native session that is owed,
  // goes only while it is current, carries its native generation
  // ("signInGeneration", compared natively where the effect happens), and
  // its answer is given only while it is still current. Otherwise, or when
  // the native side refuses, the call rejects with a SignInChangedError:
  // nothing was done for, or brought to, the person signed in now.
  under?: SignInTicket;
}

function isNativeRefusal(error: unknown): boolean {
  return error instanceof Error && error.message === SIGNED_OUT_SINCE;
}

// Resolves to null when there is no transport (a browser page).
export async function invokeDesktopCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  options: CommandOptions = {},
): Promise<T | null> {
  const invoke = transport();
  if (!invoke) return null;
  const under = options.under;
  const native = under ? await readyToSend(under) : null;
  const sent = native !== null ? { ...args, signInGeneration: native } : args;
  const answer = (async () => {
    let value: T;
    try {
      value = (await invoke(name, sent)) as T;
    } catch (error) {
      const failure = toDesktopError(error);
      if (!isNativeRefusal(failure)) throw failure;
      // Refused for a sign-in this page still holds as current: the native
      // side moved on without it, and says who is signed in now.
      if (under && isCurrentSignIn(under)) void readSignInAgain();
      throw new SignInChangedError();
    }
    if (under && !isCurrentSignIn(under)) throw new SignInChangedError();
    return value;
  })();
  const ms = COMMAND_DEADLINES_MS[name];
  if (ms === undefined) return answer;
  // A late failure is nobody's to handle unless someone asks for it.
  answer.catch(() => undefined);
  return withinDeadline(name, answer, ms);
}
