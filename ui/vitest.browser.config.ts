import { defineConfig } from 'vitest/config';

// The browser suite: Chromium driven by playwright-core against the test host. One file at a time,
// each starting its own host and browser.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 60_000,
  },
});
