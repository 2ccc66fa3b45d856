import { readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, mergeConfig } from 'vitest/config';
import base from './vite.config.ts';

// Test hosts: pages that mount one component for the browser tests, and the
// whole page beside them (index.html), for the browser tests that open the
// page itself: one build serves both. Never embedded in the app.
const hostsDir = fileURLToPath(new URL('./tests/hosts/', import.meta.url));
const input = {
  index: fileURLToPath(new URL('./index.html', import.meta.url)),
  ...Object.fromEntries(
    readdirSync(hostsDir)
      .filter((f) => f.endsWith('.html'))
      .map((f) => [f.slice(0, -'.html'.length), hostsDir + f]),
  ),
};

export default mergeConfig(base, defineConfig({ build: { rollupOptions: { input } } }));
