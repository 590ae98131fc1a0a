// The frame's banner: one message at a time, replaced by the next.
import { create } from 'zustand';

export type BannerTone = 'success' | 'warning' | 'error';

export interface Banner {
  id: number;
  message: string;
  tone: BannerTone;
}

export type ShowBanner = (message: string, tone: BannerTone) => void;

interface BannerState {
  banner: Banner | null;
  dismiss: () => void;
}

// A success message leaves by itself; warnings and errors stay until
// dismissed or replaced.
export const SUCCESS_BANNER_MS = 6000;

let nextId = 1;
let timer: ReturnType<typeof setTimeout> | undefined;

export const useBannerStore = create<BannerState>((set) => ({
  banner: null,
  dismiss: () => {
    clearTimeout(timer);
    set({ banner: null });
  },
}));

export const showBanner: ShowBanner = (message, tone) => {
  clearTimeout(timer);
  const banner = { id: nextId++, message, tone };
  useBannerStore.setState({ banner });
  if (tone === 'success') {
    timer = setTimeout(() => {
      if (useBannerStore.getState().banner?.id === banner.id) useBannerStore.setState({ banner: null });
    }, SUCCESS_BANNER_MS);
  }
};
