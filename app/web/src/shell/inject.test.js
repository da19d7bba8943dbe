// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';

// The text the shell injects as a user script.
const SCRIPT = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../shell-inject.js'), 'utf8');

function runInjected() {
  // A user script runs as plain script text in the page's world.
  new Function(SCRIPT)();
}

function fakeBridge(reply) {
  const posted = [];
  window.webkit = {
    messageHandlers: {
      bridge: {
        postMessage(message) {
          posted.push(message);
          return reply(message);
        },
      },
    },
  };
  return posted;
}

afterEach(() => {
  delete window.webkit;
});

describe('the injected shell object', () => {
  it('is not defined without the bridge', () => {
    runInjected();
    expect(window.__quorvane).toBeUndefined();
  });

  it('posts each call as one JSON text and settles with the reply', async () => {
    const posted = fakeBridge((message) => {
      const { cmd } = JSON.parse(message);
      return cmd === 'bad' ? Promise.reject(new Error('unknown command bad')) : Promise.resolve({ ok: cmd });
    });
    runInjected();
    const shell = window.__quorvane;
    await expect(shell.invoke('keep', { id: '"); alert(1)//', keep: true })).resolves.toEqual({ ok: 'keep' });
    await expect(shell.invoke('mark_seen')).resolves.toEqual({ ok: 'mark_seen' });
    await expect(shell.invoke('bad', {})).rejects.toThrow('unknown command bad');
    expect(posted).toEqual([
      '{"cmd":"keep","args":{"id":"\\"); alert(1)//","keep":true}}',
      '{"cmd":"mark_seen","args":{}}',
      '{"cmd":"bad","args":{}}',
    ]);

    // Arguments that are no JSON are refused on the page, not posted.
    await expect(shell.invoke('keep', { id: 1n })).rejects.toThrow();
    expect(posted).toHaveLength(3);

    // A second injection (a page that reloads its frame) keeps the first object; the page's
    // event module may set the delivery function, but nothing can replace the object or invoke.
    runInjected();
    expect(window.__quorvane).toBe(shell);
    shell.deliver = () => 'page';
    expect(shell.deliver()).toBe('page');
    expect(() => {
      'use strict';
      window.__quorvane = {};
    }).toThrow();
    expect(Object.getOwnPropertyDescriptor(shell, 'invoke').writable).toBe(false);
  });
});
