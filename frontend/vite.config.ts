import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fontsPlugin } from './build/fonts.ts';

// The page is served from the app scheme under a strict policy: no inline
// scripts and no data: URLs, so nothing may be inlined into the bundle.
export default defineConfig({
  base: '/',
  plugins: [svelte(), fontsPlugin()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The parts fetched on first use bring their own styles: the sheet the
    // first screen loads (and its script waits for) holds the entry's only.
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    target: 'es2022',
    reportCompressedSize: false,
  },
  test: {
    include: ['shell/**/*.test.ts', 'app/**/*.test.ts', 'tests/harness/**/*.test.ts', 'editor/**/*.test.ts', 'views/**/*.test.ts', 'phone/**/*.test.ts', 'build/**/*.test.ts'],
    environment: 'node',
  },
});
