// One pass over the Library at a time, whichever starts it: the daemon's
// timers and "Sync now", and the folder card's buttons. Two passes at once
// would fetch and apply the same changes twice and write the Markdown copy
// from two sides.

let running: Promise<void> | null = null;

// Runs `work` as the pass, or answers null while another pass runs.
export function startLibraryPass<T>(work: () => Promise<T>): Promise<T> | null {
  if (running) return null;
  let release!: () => void;
  running = new Promise<void>((resolve) => {
    release = resolve;
  });
  let run: Promise<T>;
  try {
    run = work();
  } catch (error) {
    run = Promise.reject(error);
  }
  // Free again before whoever awaits the pass goes on.
  return run.finally(() => {
    running = null;
    release();
  });
}

// Runs `work` as the next pass: after the one running now, if any.
export async function runLibraryPassWhenFree<T>(work: () => Promise<T>): Promise<T> {
  for (;;) {
    const run = startLibraryPass(work);
    if (run) return run;
    await running;
  }
}
