// Events from the shell to the page. Loaded by the page only inside the shell.
//
// The shell calls shell.deliver(event, payload) with the event's name and its payload as JSON
// text. The payload is parsed as data and handed to the handlers; it is never run as script.
import { shellObject } from './core.js';

const handlersByEvent = new Map();

function report(error) {
  console.error('Quorvane event handler failed:', error);
}

function deliver(event, payload) {
  const handlers = handlersByEvent.get(event);
  if (!handlers || handlers.size === 0) return;
  let data = payload === undefined ? null : payload;
  if (typeof payload === 'string') {
    try {
      data = JSON.parse(payload);
    } catch (error) {
      report(error);
      return;
    }
  }
  // A copy, so a handler that unsubscribes does not disturb the others of this event.
  for (const handler of [...handlers]) {
    try {
      handler({ event, payload: data });
    } catch (error) {
      report(error);
    }
  }
}

// Subscribes handler to the event named event. Resolves with the function that unsubscribes;
// events sent before the subscription is in place are not delivered to it.
export function listen(event, handler) {
  return new Promise((resolve) => {
    const shell = shellObject();
    if (shell.deliver !== deliver) shell.deliver = deliver;
    let handlers = handlersByEvent.get(event);
    if (!handlers) {
      handlers = new Set();
      handlersByEvent.set(event, handlers);
    }
    // Wrapped, so subscribing the same function twice gives two independent subscriptions.
    const entry = (record) => handler(record);
    handlers.add(entry);
    resolve(() => {
      handlers.delete(entry);
    });
  });
}
