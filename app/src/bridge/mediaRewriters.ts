// Media URL rewriting. On the packaged origin the webview loads "/api/" media
// itself, without the bearer header, so every such URL the client sets (on
// elements, through setAttribute, the Audio constructor or window.open) is
// made absolute on the API origin with a media ticket. Playback asked for
// while the ticket is on its way is deferred and replayed, and a media error
// caused by a ticket that ran out is recovered once a minute.

import { isPackagedDesktopOrigin, mediaTicketPath, peekMediaTicket, resolveDesktopApiUrl } from '../desktopRuntime';
import { currentMediaToken, ensureDesktopMediaTicket } from './mediaTicketRequests';

export const MEDIA_TICKET_RETRY_DELAYS_MS: readonly number[] = [2000, 5000, 15000];
export const MEDIA_RECOVERY_WINDOW_MS = 60_000;
export const PLAY_INTERRUPTED_BY_PAUSE = 'The play() request was interrupted by a call to pause().';
export const PLAY_INTERRUPTED_BY_LOAD = 'The play() request was interrupted by a new load request.';

const MARKER = '__corvenlyDesktopMediaRewritersInstalled';

type MediaProperty = 'src' | 'poster';
type Setter = (value: string) => void;

interface QueuedPlay {
  resolve: () => void;
  reject: (error: unknown) => void;
}

interface Deferral {
  plays: QueuedPlay[];
  currentTime?: number;
  playbackRate?: number;
}

interface Assignment {
  value: string;
}

// The element's value waiting for a ticket, per property; a later
// assignment replaces it and so cancels the earlier one.
const pending = new WeakMap<Element, Map<MediaProperty, Assignment>>();
const deferrals = new WeakMap<HTMLMediaElement, Deferral>();
const lastRecovery = new WeakMap<HTMLMediaElement, number>();
const recovering = new WeakSet<HTMLMediaElement>();

// The built-ins, kept at install time.
let nativeGetAttribute: ((this: Element, name: string) => string | null) | null = null;
let nativeSetAttribute: ((this: Element, name: string, value: string) => void) | null = null;
let nativePlay: ((this: HTMLMediaElement) => Promise<void> | undefined) | null = null;
let mediaSrcSetter: ((this: HTMLMediaElement, value: string) => void) | null = null;
let currentTimeSetter: ((this: HTMLMediaElement, value: number) => void) | null = null;
let playbackRateSetter: ((this: HTMLMediaElement, value: number) => void) | null = null;

function srcAttribute(element: Element): string | null {
  return (nativeGetAttribute ?? Element.prototype.getAttribute).call(element, 'src');
}

function pendingOf(element: Element): Map<MediaProperty, Assignment> {
  let map = pending.get(element);
  if (!map) {
    map = new Map();
    pending.set(element, map);
  }
  return map;
}

function isMedia(element: Element): element is HTMLMediaElement {
  return typeof HTMLMediaElement !== 'undefined' && element instanceof HTMLMediaElement;
}

function isRewritable(element: Element): boolean {
  return (
    isMedia(element) ||
    (typeof HTMLImageElement !== 'undefined' && element instanceof HTMLImageElement) ||
    (typeof HTMLSourceElement !== 'undefined' && element instanceof HTMLSourceElement)
  );
}

function abortError(message: string): DOMException {
  return new DOMException(message, 'AbortError');
}

function rejectQueuedPlays(element: HTMLMediaElement, message: string): void {
  const record = deferrals.get(element);
  if (!record || record.plays.length === 0) return;
  const plays = record.plays;
  record.plays = [];
  for (const play of plays) play.reject(abortError(message));
}

function runNativePlay(element: HTMLMediaElement): Promise<void> {
  try {
    return Promise.resolve(nativePlay ? nativePlay.call(element) : undefined);
  } catch (error) {
    return Promise.reject(error);
  }
}

function setMediaSrc(element: HTMLMediaElement, value: string): void {
  if (mediaSrcSetter) mediaSrcSetter.call(element, value);
  else (nativeSetAttribute ?? Element.prototype.setAttribute).call(element, 'src', value);
}

function replay(element: HTMLMediaElement, record: Deferral): void {
  if (record.playbackRate !== undefined) {
    try {
      if (playbackRateSetter) playbackRateSetter.call(element, record.playbackRate);
    } catch {
      // The element refuses the rate; playback goes on at its own.
    }
  }
  if (record.currentTime !== undefined) {
    try {
      if (currentTimeSetter) currentTimeSetter.call(element, record.currentTime);
    } catch {
      // Not seekable yet; playback starts at the beginning.
    }
  }
  for (const play of record.plays) runNativePlay(element).then(play.resolve, play.reject);
}

// An assignment of a media URL from any of the patched places.
function assign(element: Element, property: MediaProperty, value: unknown, setter: Setter): void {
  if (typeof value === 'string' && value.startsWith('/api/') && isPackagedDesktopOrigin()) {
    applyTicket(element, property, value, setter);
    return;
  }
  pendingOf(element).delete(property);
  if (property === 'src' && isMedia(element)) {
    rejectQueuedPlays(element, PLAY_INTERRUPTED_BY_LOAD);
    // The new source is not waiting for anything: playback goes to it.
    deferrals.delete(element);
  }
  setter(value as string);
}

function applyTicket(element: Element, property: MediaProperty, value: string, setter: Setter): void {
  const media = property === 'src' && isMedia(element);
  if (media) {
    rejectQueuedPlays(element, PLAY_INTERRUPTED_BY_LOAD);
    installRecovery(element);
  }
  const path = mediaTicketPath(value);
  if (path === null || peekMediaTicket(path) !== null || !currentMediaToken()) {
    pendingOf(element).delete(property);
    if (media) deferrals.delete(element);
    setter(resolveDesktopApiUrl(value, { withMediaTicket: true }));
    return;
  }
  const assignment: Assignment = { value };
  pendingOf(element).set(property, assignment);
  if (media) deferrals.set(element, { plays: [] });

  const attempt = (retries: number): void => {
    void ensureDesktopMediaTicket(path).then((ok) => {
      if (pendingOf(element).get(property) !== assignment) return;
      if (!ok && currentMediaToken() && retries < MEDIA_TICKET_RETRY_DELAYS_MS.length) {
        setTimeout(() => attempt(retries + 1), MEDIA_TICKET_RETRY_DELAYS_MS[retries]);
        return;
      }
      pendingOf(element).delete(property);
      const record = media ? deferrals.get(element) : undefined;
      if (media) deferrals.delete(element);
      // Without a ticket the URL goes out bare and the element reports its
      // own load error.
      setter(resolveDesktopApiUrl(value, { withMediaTicket: true }));
      if (record && media) replay(element, record);
    });
  };
  attempt(0);
}

function installRecovery(element: HTMLMediaElement): void {
  if (recovering.has(element)) return;
  recovering.add(element);
  element.addEventListener('error', (event) => recover(element, event), true);
}

function recover(element: HTMLMediaElement, event: Event): void {
  if (!isPackagedDesktopOrigin()) return;
  const attribute = srcAttribute(element);
  if (!attribute) return;
  let url: URL;
  try {
    url = new URL(attribute, window.location.href);
  } catch {
    return;
  }
  const failed = url.searchParams.get('media_ticket');
  if (!failed || failed === peekMediaTicket(url.pathname)) return;
  const now = Date.now();
  const last = lastRecovery.get(element);
  if (last !== undefined && now - last < MEDIA_RECOVERY_WINDOW_MS) return;
  lastRecovery.set(element, now);
  event.stopImmediatePropagation();

  const position = element.currentTime;
  const rate = element.playbackRate;
  const playing = !element.paused;
  url.searchParams.delete('media_ticket');
  const path = url.pathname;
  void ensureDesktopMediaTicket(path).then((ok) => {
    if (srcAttribute(element) !== attribute || pendingOf(element).has('src')) return;
    if (!ok) {
      element.dispatchEvent(new Event('error'));
      return;
    }
    setMediaSrc(element, resolveDesktopApiUrl(path + url.search + url.hash, { withMediaTicket: true }));
    try {
      if (playbackRateSetter) playbackRateSetter.call(element, rate);
      if (currentTimeSetter) currentTimeSetter.call(element, position);
    } catch {
      // Resumes from the start.
    }
    if (playing) runNativePlay(element).catch(() => {});
  });
}

function featureNames(features: string | undefined): string[] {
  return (features ?? '').split(',').map((token) => token.split('=')[0].trim().toLowerCase());
}

function withoutOpenerTokens(features: string | undefined): string | undefined {
  if (features === undefined) return undefined;
  return features
    .split(',')
    .filter((token) => {
      const name = token.split('=')[0].trim().toLowerCase();
      return name !== 'noopener' && name !== 'noreferrer';
    })
    .join(',');
}

type Open = (url?: string | URL, target?: string, features?: string) => Window | null;

function openMedia(nativeOpen: Open, url: string, target?: string, features?: string): Window | null {
  const path = mediaTicketPath(url);
  if (path === null || peekMediaTicket(path) !== null || !currentMediaToken()) {
    return nativeOpen.call(window, resolveDesktopApiUrl(url, { withMediaTicket: true }), target, features);
  }
  // A window opened later than the click would be blocked: open a blank one
  // now and send it on once the ticket is there.
  const blank = nativeOpen.call(window, 'about:blank', target, withoutOpenerTokens(features));
  if (blank) {
    try {
      blank.opener = null;
    } catch {
      // Already without an opener.
    }
  }
  const attempt = (retries: number): void => {
    void ensureDesktopMediaTicket(path).then((ok) => {
      if (!ok && currentMediaToken() && retries < MEDIA_TICKET_RETRY_DELAYS_MS.length) {
        setTimeout(() => attempt(retries + 1), MEDIA_TICKET_RETRY_DELAYS_MS[retries]);
        return;
      }
      if (!ok) {
        try {
          blank?.close();
        } catch {
          // Closed already.
        }
        console.warn('[desktop] Could not get a media ticket for', path);
        return;
      }
      const resolved = resolveDesktopApiUrl(url, { withMediaTicket: true });
      if (blank && !blank.closed) blank.location.href = resolved;
      else nativeOpen.call(window, resolved, target, features);
    });
  };
  attempt(0);
  return featureNames(features).includes('noopener') ? null : blank;
}

function patchPlayback(): void {
  const proto = HTMLMediaElement.prototype;
  const src = Object.getOwnPropertyDescriptor(proto, 'src');
  const currentTime = Object.getOwnPropertyDescriptor(proto, 'currentTime');
  const playbackRate = Object.getOwnPropertyDescriptor(proto, 'playbackRate');
  if (
    !src?.set ||
    typeof proto.play !== 'function' ||
    typeof proto.pause !== 'function' ||
    !currentTime?.get ||
    !currentTime.set ||
    !playbackRate?.get ||
    !playbackRate.set
  ) {
    return;
  }
  const play = proto.play as (this: HTMLMediaElement) => Promise<void> | undefined;
  const pause = proto.pause;
  const readTime = currentTime.get;
  const readRate = playbackRate.get;
  nativePlay = play;
  mediaSrcSetter = src.set;
  currentTimeSetter = currentTime.set;
  playbackRateSetter = playbackRate.set;

  proto.play = function (this: HTMLMediaElement): Promise<void> {
    const record = deferrals.get(this);
    if (record) return new Promise<void>((resolve, reject) => record.plays.push({ resolve, reject }));
    return play.call(this) as Promise<void>;
  };
  proto.pause = function (this: HTMLMediaElement): void {
    rejectQueuedPlays(this, PLAY_INTERRUPTED_BY_PAUSE);
    pause.call(this);
  };
  Object.defineProperty(proto, 'currentTime', {
    configurable: true,
    enumerable: currentTime.enumerable,
    get(this: HTMLMediaElement) {
      const record = deferrals.get(this);
      return record?.currentTime !== undefined ? record.currentTime : readTime.call(this);
    },
    set(this: HTMLMediaElement, value: number) {
      const record = deferrals.get(this);
      if (record) record.currentTime = value;
      else currentTimeSetter!.call(this, value);
    },
  });
  Object.defineProperty(proto, 'playbackRate', {
    configurable: true,
    enumerable: playbackRate.enumerable,
    get(this: HTMLMediaElement) {
      const record = deferrals.get(this);
      return record?.playbackRate !== undefined ? record.playbackRate : readRate.call(this);
    },
    set(this: HTMLMediaElement, value: number) {
      const record = deferrals.get(this);
      if (record) record.playbackRate = value;
      else playbackRateSetter!.call(this, value);
    },
  });
}

function patchProperty(proto: object | undefined, property: MediaProperty): void {
  if (!proto) return;
  const descriptor = Object.getOwnPropertyDescriptor(proto, property);
  const set = descriptor?.set;
  if (!descriptor || !set) return;
  Object.defineProperty(proto, property, {
    ...descriptor,
    set(this: Element, value: unknown) {
      assign(this, property, value, (next) => set.call(this, next));
    },
  });
}

export function installMediaRewriters(): void {
  if (typeof window === 'undefined') return;
  const target = window as unknown as Record<string, unknown>;
  if (target[MARKER]) return;
  target[MARKER] = true;

  nativeGetAttribute = Element.prototype.getAttribute;
  nativeSetAttribute = Element.prototype.setAttribute;
  if (typeof HTMLMediaElement !== 'undefined') patchPlayback();

  patchProperty(typeof HTMLMediaElement !== 'undefined' ? HTMLMediaElement.prototype : undefined, 'src');
  patchProperty(typeof HTMLImageElement !== 'undefined' ? HTMLImageElement.prototype : undefined, 'src');
  patchProperty(typeof HTMLSourceElement !== 'undefined' ? HTMLSourceElement.prototype : undefined, 'src');
  patchProperty(typeof HTMLVideoElement !== 'undefined' ? HTMLVideoElement.prototype : undefined, 'poster');

  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (this: Element, name: string, value: string): void {
    const lower = String(name).toLowerCase();
    if ((lower === 'src' || lower === 'poster') && isRewritable(this)) {
      assign(this, lower, value, (next) => setAttribute.call(this, name, next));
      return;
    }
    setAttribute.call(this, name, value);
  };

  const NativeAudio = window.Audio;
  if (typeof NativeAudio === 'function') {
    const Audio = function (url?: string): HTMLAudioElement {
      if (typeof url === 'string' && url.startsWith('/api/') && isPackagedDesktopOrigin()) {
        const audio = new NativeAudio();
        applyTicket(audio, 'src', url, (next) => setMediaSrc(audio, next));
        return audio;
      }
      return url === undefined ? new NativeAudio() : new NativeAudio(url);
    } as unknown as typeof window.Audio;
    Audio.prototype = NativeAudio.prototype;
    window.Audio = Audio;
  }

  const nativeOpen = window.open as Open;
  window.open = function (url?: string | URL, name?: string, features?: string): Window | null {
    if (typeof url === 'string' && url.startsWith('/api/') && isPackagedDesktopOrigin()) {
      return openMedia(nativeOpen, url, name, features);
    }
    return nativeOpen.call(window, url, name, features);
  } as typeof window.open;
}
