import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build output is embedded into the desktop program as its assets.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'static/dist',
    emptyOutDir: true,
    // The polyfill would add a script the policy has no hash for.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'test/**/*.test.{ts,tsx}'],
    setupFiles: ['test/setup.ts'],
    restoreMocks: true,
    // Generous: CI machines may be small and busy.
    testTimeout: 20000,
  },
});
