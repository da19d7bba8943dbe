// Run after every component test file. Preact runs effects after the next frame, with a 100 ms
// timer as a fallback; a timer still pending when the file's DOM is torn down would fire
// without the DOM's globals (cancelAnimationFrame) and fail the run after every test passed.
import { afterAll, vi } from 'vitest';

afterAll(async () => {
  vi.useRealTimers();
  await new Promise((resolve) => setTimeout(resolve, 150));
});
