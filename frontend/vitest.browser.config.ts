import { defineConfig } from 'vitest/config';

// The page in Debian's chromium against quorvel_page_harness; one harness
// (and one fresh data directory) per file.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 30000,
    fileParallelism: true,
    maxWorkers: 3,
    // Autosave waits a second after the last key; on a loaded machine a
    // poll's default second is too short for it.
    expect: { poll: { timeout: 8000 } },
  },
});
