// The reader tabs the person has open; the daemon warms Library tabs.
import { create } from 'zustand';

export interface ReaderTab {
  id: string | null;
  kind: 'library' | 'other';
  title?: string;
}

interface ReaderTabsState {
  tabs: ReaderTab[];
  openTab: (tab: ReaderTab) => void;
  closeTab: (id: string) => void;
}

export const useReaderTabsStore = create<ReaderTabsState>((set) => ({
  tabs: [],
  openTab: (tab) => set((state) => ({ tabs: [...state.tabs.filter((t) => t.id !== tab.id), tab] })),
  closeTab: (id) => set((state) => ({ tabs: state.tabs.filter((t) => t.id !== id) })),
}));
