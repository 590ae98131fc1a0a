// The runtime daemon: timers and listeners that drive sync and folder passes
// (folder work fills this in).
import type { ShowBanner } from '../frame/banner';

export interface DaemonOptions {
  openQuickCapture: () => void;
  showBanner: ShowBanner;
}

export function startDesktopRuntimeDaemon(_options: DaemonOptions): () => void {
  return () => {};
}
