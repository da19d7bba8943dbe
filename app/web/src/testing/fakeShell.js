// A stand-in for the shell's injected object (see shell-inject.js), for tests that run the page
// inside "the shell": it records every command with its argument object, answers get_view with
// the current view (or its own get_view reply when given one), and delivers events the way the shell does (name and JSON text).
export function installFakeShell({ view = null, replies = {} } = {}) {
  const calls = [];
  let current = view;
  const shell = {
    deliver: null,
    invoke(cmd, args) {
      // What the page passed, as the shell would read it from the JSON text it receives.
      const sent = { cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) };
      calls.push(sent);
      const reply = Object.prototype.hasOwnProperty.call(replies, cmd) ? replies[cmd] : null;
      if (cmd === 'get_view' && reply == null) return Promise.resolve(current == null ? null : structuredClone(current));
      if (typeof reply === 'function') return Promise.resolve().then(() => reply(sent.args));
      return Promise.resolve(reply);
    },
  };
  window.__quorvane = shell;
  return {
    shell,
    calls,
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    setView(next) {
      current = next;
    },
    // Sends an event as the shell does; false when no page handler is installed yet.
    emit(event, payload = null) {
      if (typeof shell.deliver !== 'function') return false;
      shell.deliver(event, JSON.stringify(payload));
      return true;
    },
    remove() {
      delete window.__quorvane;
    },
  };
}
