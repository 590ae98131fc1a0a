import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';
import { uninstallDesktop } from './fakeDesktop';
import { uninstallPageListeners } from './freshPage';

// Waits are generous: CI machines may be small and busy.
configure({ asyncUtilTimeout: 5000 });

const pageFetch = globalThis.fetch;

afterEach(async () => {
  cleanup();
  await uninstallPageListeners();
  uninstallDesktop();
  localStorage.clear();
  sessionStorage.clear();
  // A test that wrapped or replaced fetch leaves the next one the page's own.
  globalThis.fetch = pageFetch;
});
