import { defineConfig } from 'vite';

// The build output is embedded into the desktop program as its assets.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'static/dist',
    emptyOutDir: true,
    // The polyfill would add a script the policy has no hash for.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
