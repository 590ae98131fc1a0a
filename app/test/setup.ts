import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { uninstallDesktop } from './fakeDesktop';

const pageFetch = globalThis.fetch;

afterEach(() => {
  cleanup();
  uninstallDesktop();
  localStorage.clear();
  sessionStorage.clear();
  // A test that wrapped or replaced fetch leaves the next one the page's own.
  globalThis.fetch = pageFetch;
});
