import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { uninstallDesktop } from './fakeDesktop';

afterEach(() => {
  cleanup();
  uninstallDesktop();
  localStorage.clear();
  sessionStorage.clear();
});
