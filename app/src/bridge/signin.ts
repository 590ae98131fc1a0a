// Sign-in through the system browser: the page starts a PKCE attempt (the
// native side opens the browser) and, when the callback link comes back,
// has it verified natively and exchanges the code with the service itself.

import { isDesktopRuntime, resolveDesktopApiUrl } from '../desktopRuntime';
import { invokeDesktopCommand, isNoAnswer } from './commands';
import { installDesktopFetchWrapper } from './fetchAccelerator';
import {
  DEFAULT_SESSION_LIFETIME_S,
  getDesktopAuthSession,
  setDesktopAuthSession,
  takeSignInAnswer,
  type DesktopAuthSession,
} from './session';
import { ensureSameSignIn, readSignInAgain, SignInChangedError, signInChangesBegun, signInTicket } from './signInGeneration';
import { DeadlinePassed, parseJsonBody, readWithin } from './syncRequest';

// Build settings; the native start command's defaults name the same
// provider (the CMake build passes both from one place).
export const BUILT_IN_AUTH_PROVIDER_HOST: string =
  (import.meta.env.VITE_CORVENLY_AUTH_PROVIDER_HOST as string | undefined) || 'sso.corvenly.com';
export const BUILT_IN_DESKTOP_CLIENT_ID: string =
  (import.meta.env.VITE_CORVENLY_DESKTOP_CLIENT_ID as string | undefined) || 'dtiEKjVA0Bk6xTr3rqnKRR6fmU5KNVXE';
// What older service configurations still answer as the client id.
export const LEGACY_DESKTOP_CLIENT_ID = 'corvenly-desktop';
export const DEFAULT_REDIRECT_URI = 'corvenly://auth-callback';

export const INVALID_CALLBACK = 'Invalid or expired desktop authentication callback';
export const EXCHANGE_FAILED = 'Desktop authentication exchange failed';
export const EXCHANGE_NO_ANSWER = 'Corvenly did not answer in time';
// A sign-in asked for by someone who is no longer the one signed in.
export const SIGN_IN_CHANGED_BEFORE_START = 'The sign-in changed before the browser opened';
// A sign-in ended by a change on this computer the page did not make.
export const SIGN_IN_CHANGED_MEANWHILE = 'The sign-in on this computer changed meanwhile';

// How long a sign-in waits for the service's configuration and for the code
// exchange; past it the sign-in fails in words and can be started again.
export const SIGN_IN_REQUEST_DEADLINE_MS = 30_000;

export interface DesktopAuthConfig {
  auth0_domain: string;
  client_id: string;
  redirect_uri: string;
}

export interface StartPkceOptions {
  auth0Domain?: string;
  clientId?: string;
  connection?: string | null;
  screenHint?: string | null;
}

export interface StartPkceResponse {
  authorize_url: string;
  state: string;
  code_challenge: string;
  redirect_uri: string;
  opened_system_browser: boolean;
}

interface VerifiedPkceExchangePayload {
  code?: unknown;
  code_verifier?: unknown;
  redirect_uri?: unknown;
  // The native sign-in generation the callback was verified under.
  sign_in_generation?: unknown;
}

let desktopAuthConfig: DesktopAuthConfig | null = null;
const pendingCompletions = new Map<string, Promise<DesktopAuthSession>>();

function nonEmpty(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function objectOf(text: string): Record<string, unknown> | null {
  const value = parseJsonBody(text);
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : null;
}

async function fetchDesktopAuthConfig(): Promise<DesktopAuthConfig | null> {
  try {
    const response = await readWithin(resolveDesktopApiUrl('/api/auth/desktop-config'), {}, SIGN_IN_REQUEST_DEADLINE_MS);
    if (!response.ok) return null;
    const body = objectOf(response.text);
    const domain = nonEmpty(body?.auth0_domain);
    const client = nonEmpty(body?.client_id);
    if (domain === null || client === null) return null;
    return { auth0_domain: domain, client_id: client, redirect_uri: nonEmpty(body?.redirect_uri) ?? DEFAULT_REDIRECT_URI };
  } catch {
    return null;
  }
}

// The attempt is tied to the sign-in of the click: one asked for before a
// sign-out or another sign-in starts nothing after it.
export async function startDesktopPkceLogin(options: StartPkceOptions = {}): Promise<StartPkceResponse | null> {
  if (!isDesktopRuntime()) return null;
  const clicked = signInTicket();
  let domain = nonEmpty(options.auth0Domain) ?? desktopAuthConfig?.auth0_domain ?? '';
  let client = nonEmpty(options.clientId) ?? desktopAuthConfig?.client_id ?? '';
  if (domain === '' || client === '') {
    const fetched = await fetchDesktopAuthConfig();
    // The answer's pair belongs together: it replaces a given half too.
    if (fetched) {
      desktopAuthConfig = fetched;
      domain = fetched.auth0_domain;
      client = fetched.client_id;
    }
  }
  if (domain === '') domain = BUILT_IN_AUTH_PROVIDER_HOST;
  if (client === '' || client === LEGACY_DESKTOP_CLIENT_ID) client = BUILT_IN_DESKTOP_CLIENT_ID;
  try {
    return await invokeDesktopCommand<StartPkceResponse>(
      'desktop_auth_start_pkce',
      { auth0Domain: domain, clientId: client, connection: options.connection ?? null, screenHint: options.screenHint ?? null },
      { under: clicked },
    );
  } catch (error) {
    if (error instanceof SignInChangedError) throw new Error(SIGN_IN_CHANGED_BEFORE_START);
    throw error;
  }
}

async function exchangeCode(payload: VerifiedPkceExchangePayload): Promise<DesktopAuthSession> {
  let response: Awaited<ReturnType<typeof readWithin>>;
  try {
    response = await readWithin(
      resolveDesktopApiUrl('/api/auth/desktop-code-exchange'),
      {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          code: payload.code,
          code_verifier: payload.code_verifier,
          redirect_uri: nonEmpty(payload.redirect_uri) ?? DEFAULT_REDIRECT_URI,
        }),
      },
      SIGN_IN_REQUEST_DEADLINE_MS,
    );
  } catch (error) {
    throw error instanceof DeadlinePassed ? new Error(EXCHANGE_NO_ANSWER) : error;
  }
  const body = objectOf(response.text);
  if (!response.ok) throw new Error(nonEmpty(body?.detail) ?? EXCHANGE_FAILED);
  // An answer without a token signs nobody in.
  const token = nonEmpty(body?.token);
  if (token === null) throw new Error(EXCHANGE_FAILED);
  const lifetime =
    typeof body?.expires_in === 'number' && Number.isFinite(body.expires_in) ? body.expires_in : DEFAULT_SESSION_LIFETIME_S;
  const expiresAt = Math.floor(Date.now() / 1000) + lifetime;
  const user = (body?.user ?? {}) as Record<string, unknown>;
  return {
    token,
    expires_at: expiresAt,
    expires_at_ms: expiresAt * 1000,
    user_id: nonEmpty(user.sub) ?? 'desktop-user',
    email: nonEmpty(user.email),
    name: nonEmpty(user.name),
    picture: nonEmpty(user.picture),
  };
}

// Completes only if nobody signed out or in since the callback came: the
// exchange may wait up to its deadline, and a sign-out meanwhile ends this
// sign-in (a SignInChangedError, told to nobody), as does another sign-in;
// the native side refuses the save for one it saw and the page did not,
// and that is told (the person did nothing to end it).
export function completeDesktopDeepLinkAuth(url: string): Promise<DesktopAuthSession> {
  const running = pendingCompletions.get(url);
  if (running) return running;
  // Changes the page begins meanwhile, but for this sign-in's own.
  const changesBefore = signInChangesBegun();
  let ownChanges = 0;
  const completion = (async () => {
    // Only the bridge's listeners call this, so they are in place already.
    installDesktopFetchWrapper();
    const began = signInTicket();
    let payload: VerifiedPkceExchangePayload | null;
    try {
      payload = await invokeDesktopCommand<VerifiedPkceExchangePayload>(
        'desktop_auth_verify_deep_link',
        { callbackUrl: url },
        { under: began },
      );
    } catch (error) {
      // It may yet have been checked: the native side says who is signed in.
      if (isNoAnswer(error)) void readSignInAgain();
      throw error;
    }
    // It says who is signed in, as every sign-in command's answer does.
    takeSignInAnswer(payload, began.page);
    if (!payload || !nonEmpty(payload.code) || !nonEmpty(payload.code_verifier)) throw new Error(INVALID_CALLBACK);
    const verifiedUnder = typeof payload.sign_in_generation === 'number' ? payload.sign_in_generation : null;
    const session = await exchangeCode(payload);
    ensureSameSignIn(began);
    if (getDesktopAuthSession()?.user_id !== session.user_id) ownChanges = 1;
    return setDesktopAuthSession(session, { verifiedUnder, under: began });
  })().catch((error: unknown) => {
    if (error instanceof SignInChangedError && signInChangesBegun() - ownChanges === changesBefore) {
      throw new Error(SIGN_IN_CHANGED_MEANWHILE);
    }
    throw error;
  });
  pendingCompletions.set(url, completion);
  const settle = () => {
    pendingCompletions.delete(url);
  };
  completion.then(settle, settle);
  return completion;
}
