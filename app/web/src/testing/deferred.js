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
export async function settle(act) {
  for (let i = 0; i < 8; i++) await act(async () => {});
}
