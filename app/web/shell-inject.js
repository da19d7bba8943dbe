// The shell's whole page-side footprint. The shell injects this text as a user script at
// document start, into the top frame of its own pages only (allow list "quorvane://*/*"), before
// the page script runs. It defines one object, window.__quorvane:
//   invoke(cmd, args) -> Promise: posts one JSON text {"cmd": ..., "args": {...}} to the script
//     message handler "bridge" and settles with the shell's reply (the reply value, or an Error
//     whose message is the command's error text).
//   deliver: left empty here; the page's event module puts its function there. The shell sends
//     an event by calling that function with two texts, the event name and its JSON payload.
// The message is always a text: a value the web view cannot clone would never reach the shell
// and its promise would never settle.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.bridge;
  if (!bridge || window.__quorvane) return;
  const shell = { deliver: null };
  Object.defineProperty(shell, 'invoke', {
    value(cmd, args) {
      let message;
      try {
        message = JSON.stringify({ cmd: String(cmd), args: args == null ? {} : args });
      } catch (e) {
        return Promise.reject(new Error(String((e && e.message) || e)));
      }
      return bridge.postMessage(message);
    },
  });
  Object.defineProperty(window, '__quorvane', { value: shell });
})();
