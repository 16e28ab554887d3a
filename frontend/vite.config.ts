import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const routerProduction = fileURLToPath(
  new URL('./node_modules/react-router/dist/production/index.mjs', import.meta.url),
);

// Relative base: the page is served from a custom scheme by the desktop shell and from the
// loopback browser bridge, possibly under a sub-path.
export default defineConfig(({ command }) => ({
  base: './',
  oxc: { jsx: { runtime: 'automatic' } },
  // react-router publishes its warning-free build only under a path, not an export condition.
  resolve: command === 'build' ? { alias: [{ find: /^react-router$/, replacement: routerProduction }] } : {},
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rolldownOptions: {
      onwarn(warning, warn) {
        // react-router marks its modules "use client"; that only matters to server bundlers.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*_test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    env: { TZ: 'UTC' },
    restoreMocks: true,
    // A hang guard, not a speed claim: the first render of a screen is slow on a busy machine.
    testTimeout: 30_000,
  },
}));
