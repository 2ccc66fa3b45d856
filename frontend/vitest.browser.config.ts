import { defineConfig } from 'vitest/config';

// The page in Debian's chromium against quorvel_page_harness; one harness
// (and one fresh data directory) per session. Files share their process's
// modules, so the fixture's one chromium serves every file a worker runs.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    // A shared CI machine runs three chromiums beside the native tests; rows
    // that take 15 s on a quiet one have taken over 30 s there.
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: true,
    pool: 'forks',
    isolate: false,
    maxWorkers: 3,
    // Autosave waits a second after the last key; on a loaded machine a
    // poll's default second is too short for it.
    expect: { poll: { timeout: 8000 } },
  },
});
