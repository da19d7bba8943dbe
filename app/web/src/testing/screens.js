// What the tests of the screens share: a reply held by hand, the shell's page-side modules
// loaded once, promise chains run to their end, and the hooks that leave each test clean.
import { act, cleanup } from '@testing-library/preact';
import { afterEach, beforeAll, vi } from 'vitest';
import { installFakeShell } from './fakeShell.js';

// A promise the test settles by hand, to hold a command's reply while it looks at the screen.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// Loads the shell's page-side modules once, so the page's own loads resolve at once, also
// under fake timers.
export function preloadShellModules() {
  return Promise.all([import('../shell/core.js'), import('../shell/event.js'), import('../shell/window.js'), import('../shell/dpi.js')]);
}

// Lets replies travel through the page's promise chains (the fake shell, the protocol client,
// the screen's own handlers) inside act().
export async function flush() {
  for (let i = 0; i < 8; i++) await act(async () => {});
}

// Moves the fake clock on by `ms`, then lets what it started finish.
export async function pass(ms) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await flush();
}

// Registers the hooks of a screen test file and returns `shell(options)`, which installs the
// fake shell (installFakeShell) for one test. After each test: the drawing, the fake clock,
// the fake shell and the page address are gone.
export function screenTests() {
  let fake = null;
  beforeAll(preloadShellModules);
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    if (fake) fake.remove();
    fake = null;
    window.history.replaceState(null, '', '/');
  });
  return (options) => {
    fake = installFakeShell(options);
    return fake;
  };
}
