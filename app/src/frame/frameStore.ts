// Which surface the frame shows, and whether the rail is expanded.
import { create } from 'zustand';

export type FrameView = 'library' | 'settings';

interface FrameState {
  view: FrameView;
  railExpanded: boolean;
  show: (view: FrameView) => void;
  toggleRail: () => void;
}

export const useFrameStore = create<FrameState>((set) => ({
  view: 'library',
  railExpanded: true,
  show: (view) => set({ view }),
  toggleRail: () => set((state) => ({ railExpanded: !state.railExpanded })),
}));
