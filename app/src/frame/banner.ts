// The frame's banner: one message at a time, replaced by the next.
import { create } from 'zustand';

export type BannerTone = 'success' | 'warning' | 'error';

export interface Banner {
  id: number;
  message: string;
  tone: BannerTone;
}

export type ShowBanner = (message: string, tone: BannerTone) => void;
export type TakeBackBanner = (message: string) => void;

interface BannerState {
  banner: Banner | null;
  dismiss: () => void;
}

// A success message leaves by itself, after long enough to be read at a slow
// pace, and never while the pointer or the focus is on it; warnings and
// errors stay until dismissed or replaced.
export const SUCCESS_BANNER_MS = 6000;
const READING_MS_PER_CHARACTER = 70;

export function bannerReadingMs(message: string): number {
  return Math.max(SUCCESS_BANNER_MS, 2000 + message.length * READING_MS_PER_CHARACTER);
}

let nextId = 1;
let timer: ReturnType<typeof setTimeout> | undefined;
let held = false;

export const useBannerStore = create<BannerState>((set) => ({
  banner: null,
  dismiss: () => {
    clearTimeout(timer);
    held = false;
    set({ banner: null });
  },
}));

function startTimer(banner: Banner): void {
  clearTimeout(timer);
  if (banner.tone !== 'success' || held) return;
  timer = setTimeout(() => {
    if (useBannerStore.getState().banner?.id === banner.id) useBannerStore.setState({ banner: null });
  }, bannerReadingMs(banner.message));
}

export const showBanner: ShowBanner = (message, tone) => {
  const banner = { id: nextId++, message, tone };
  useBannerStore.setState({ banner });
  startTimer(banner);
};

// Words that are no longer true go: the banner showing `message`, if it is
// the one shown.
export const takeBackBanner: TakeBackBanner = (message) => {
  if (useBannerStore.getState().banner?.message !== message) return;
  useBannerStore.getState().dismiss();
};

// While the person points at the banner or has focus in it, it stays; once
// they leave it, its full reading time starts again.
export function holdBanner(hold: boolean): void {
  held = hold;
  const banner = useBannerStore.getState().banner;
  if (hold) clearTimeout(timer);
  else if (banner) startTimer(banner);
}
