import { afterEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';
import { uninstallDesktop } from './fakeDesktop';

// Waits are generous: CI machines may be small and busy.
configure({ asyncUtilTimeout: 5000 });

const pageFetch = globalThis.fetch;

afterEach(() => {
  cleanup();
  uninstallDesktop();
  localStorage.clear();
  sessionStorage.clear();
  // A test that wrapped or replaced fetch leaves the next one the page's own.
  globalThis.fetch = pageFetch;
});
