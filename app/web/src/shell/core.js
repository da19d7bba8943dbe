// Command calls into the shell. Loaded by the page only inside the shell.
//
// The shell injects one object into its own pages (see shell-inject.js and SHELL-CONTRACT.md);
// this module is the only place that knows its name.
export const SHELL_OBJECT = '__quorvane';

export function shellObject() {
  const shell = typeof window === 'undefined' ? undefined : window[SHELL_OBJECT];
  if (!shell || typeof shell.invoke !== 'function') {
    throw new Error('This page is not running inside Quorvane');
  }
  return shell;
}

// The text a failed call carries: the shell rejects with an Error whose message is the
// command's error text; anything else is turned into text as well.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// Calls a command by name with an argument object (an empty one when there is none). Resolves
// with the reply (null for a command without a result) and rejects with the error text.
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const shell = shellObject();
    Promise.resolve(shell.invoke(cmd, args)).then(
      (reply) => resolve(reply === undefined ? null : reply),
      (error) => reject(errorText(error)),
    );
  }).catch((error) => {
    throw errorText(error);
  });
}
