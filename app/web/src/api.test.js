// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  PageApi,
  getView,
  inShell,
  primeView,
  subscribeCleanEvents,
  subscribeOpenSheet,
  subscribeViewChanged,
} from './api.js';
import protocol from './commands.json';
import { rememberHome, shortPath } from './lib/format.js';
import { SHELL_OBJECT } from './shell/core.js';
import { installFakeShell } from './testing/fakeShell.js';

// A value of each argument type of the table.
const SAMPLE = { text: '/home/ann/x', flag: false, texts: ['a', 'b'], number: 3 };

// For every method of the table: method, parameters, command sent, argument object sent
// (undefined: none), result outside the shell.
const METHODS = protocol.commands
  .filter(({ method }) => method)
  .map(({ name, method, args = [], preview }) => {
    const params = args.map(([, type]) => SAMPLE[type]);
    const sent = args.length ? Object.fromEntries(args.map(([key], i) => [key, params[i]])) : undefined;
    const outside = { clean: params[0], fullDiskAccess: false }[method] ?? preview;
    return [method, params, name, sent, outside];
  });

// The wire form of a few calls, written out: what the shell reads.
const WIRE = [
  ['scanNow', [], 'scan_now', undefined],
  ['clean', [['a', 'b'], ['app-caches']], 'clean', { ids: ['a', 'b'], declinedKinds: ['app-caches'] }],
  ['keep', ['x', true], 'keep', { id: 'x', keep: true }],
  ['setAuto', ['app-caches', false], 'set_auto', { kind: 'app-caches', on: false }],
  ['setSetting', ['growth_gb', '10'], 'set_setting', { key: 'growth_gb', value: '10' }],
  ['openMain', [true], 'open_main', { sheet: true }],
  ['autostart', [], 'get_autostart', undefined],
  ['requestAccess', ['downloads'], 'request_access', { key: 'downloads' }],
  ['finishWelcome', ['folders', true], 'finish_welcome', { mode: 'folders', login: true }],
];

// What a few methods give outside the shell, written out.
const PREVIEW = [
  ['clean', [['a', 'b'], ['app-caches']], ['a', 'b']],
  ['exportReport', [], ''],
  ['checkUpdate', [], { current: '0.1.0', latest: '0.1.1', newer: true }],
  ['autostart', [], true],
  ['requestAccess', ['downloads'], 'allowed'],
  ['askAgain', ['appdata'], 'allowed'],
  ['notificationsOn', [], false],
  ['keep', ['x', true], undefined],
];

describe('the command table', () => {
  const names = protocol.commands.map((c) => c.name);
  const methods = protocol.commands.filter((c) => c.method).map((c) => c.method);

  it('names each command and method once, in the forms each side expects', () => {
    expect(new Set(names).size).toBe(names.length);
    expect(new Set(methods).size).toBe(methods.length);
    for (const name of names) expect(name).toMatch(/^[a-z][a-z_]*$/);
    for (const method of methods) expect(method).toMatch(/^[a-z][A-Za-z]*$/);
    expect(names).toContain('get_view');
  });

  it('gives every argument a key once and a known type', () => {
    for (const { name, args = [] } of protocol.commands) {
      const keys = args.map(([key]) => key);
      expect(new Set(keys).size, name).toBe(keys.length);
      for (const [key, type] of args) {
        expect(key, name).toMatch(/^[a-z][A-Za-z]*$/);
        expect(Object.keys(SAMPLE), `${name} ${key}`).toContain(type);
      }
    }
  });

  it('is what PageApi offers, with fitHeight beside it', () => {
    expect(Object.keys(PageApi).sort()).toEqual([...methods, 'fitHeight'].sort());
  });

  it('holds every PageApi method the screens call', () => {
    const sources = import.meta.glob(['./pages/*.jsx', './components/*.jsx', './components/*.js', './lib/*.js', '!./**/*.test.*'], {
      query: '?raw',
      import: 'default',
      eager: true,
    });
    const called = new Set();
    for (const text of Object.values(sources)) {
      for (const [, method] of text.matchAll(/PageApi\.(\w+)/g)) called.add(method);
    }
    expect(called.size).toBeGreaterThan(10);
    for (const method of called) expect(PageApi, method).toHaveProperty(method);
  });
});

let fake = null;
afterEach(() => {
  if (fake) fake.remove();
  fake = null;
  delete window.__QV_DEMO__;
  window.history.replaceState(null, '', '/');
});

describe('outside the shell', () => {
  it('knows it is outside', () => {
    expect(inShell()).toBe(false);
  });

  it.each(METHODS)('%s resolves with its preview result and sends nothing', async (method, params, _cmd, _args, result) => {
    await expect(PageApi[method](...params)).resolves.toEqual(result);
  });

  it.each(PREVIEW)('%s resolves with its written-out preview result', async (method, params, result) => {
    await expect(PageApi[method](...params)).resolves.toEqual(result);
  });

  it.each([
    ['?fda=1', true],
    ['?fda=true', false],
    ['?fda=0', false],
    ['', false],
  ])('fullDiskAccess with the address %j resolves with %s', async (search, granted) => {
    window.history.replaceState(null, '', '/index.html' + search);
    await expect(PageApi.fullDiskAccess()).resolves.toBe(granted);
  });

  it('getView reads the demonstration view, or null without one', async () => {
    await expect(getView()).resolves.toBeNull();
    window.__QV_DEMO__ = null;
    await expect(getView()).resolves.toBeNull();
    const demo = { welcomed: true };
    window.__QV_DEMO__ = demo;
    await expect(getView()).resolves.toBe(demo);
  });

  it('subscriptions resolve with functions that do nothing, and fitHeight does nothing', async () => {
    for (const stop of [
      await subscribeViewChanged(() => {}),
      await subscribeOpenSheet(() => {}),
      await subscribeCleanEvents({}),
    ]) {
      expect(stop()).toBeUndefined();
    }
    await expect(PageApi.fitHeight(300)).resolves.toBeUndefined();
  });
});

describe('inside the shell', () => {
  beforeEach(() => {
    fake = installFakeShell({ view: { welcomed: true, scannedAt: 5 } });
  });

  it('recognises the object the shell module uses', () => {
    expect(SHELL_OBJECT).toBe('__quorvane');
    expect(inShell()).toBe(true);
  });

  it.each(METHODS)('%s sends %s with its arguments under their keys', async (method, params, cmd, args) => {
    await PageApi[method](...params);
    expect(fake.calls).toEqual([{ cmd, args: args ?? {} }]);
  });

  it.each(WIRE)('%s sends %s in the written-out wire form', async (method, params, cmd, args) => {
    await PageApi[method](...params);
    expect(fake.calls).toEqual([{ cmd, args: args ?? {} }]);
  });

  it('treats a null reply as nothing and passes replies on unchanged', async () => {
    fake = installFakeShell({ replies: { export_report: '/home/ann/Downloads/Quorvane report 2025-06-15.md', clean: ['b'] } });
    await expect(PageApi.scanNow()).resolves.toBeNull();
    await expect(PageApi.exportReport()).resolves.toBe('/home/ann/Downloads/Quorvane report 2025-06-15.md');
    await expect(PageApi.clean(['a', 'b'], [])).resolves.toEqual(['b']);
  });

  it('rejects with the command error text', async () => {
    fake = installFakeShell({
      replies: {
        set_setting: () => {
          throw new Error('unknown setting colour');
        },
        quit: () => Promise.reject('plain text'),
      },
    });
    await expect(PageApi.setSetting('colour', 'red')).rejects.toBe('unknown setting colour');
    await expect(PageApi.quit()).rejects.toBe('plain text');
  });

  it('getView asks the shell', async () => {
    await expect(getView()).resolves.toEqual({ welcomed: true, scannedAt: 5 });
    expect(fake.calls).toEqual([{ cmd: 'get_view', args: {} }]);
  });

  it('keeps one view read under way; those asked meanwhile share one read that starts after it', async () => {
    const answers = [];
    fake = installFakeShell({ replies: { get_view: () => new Promise((resolve, reject) => answers.push({ resolve, reject })) } });
    const first = getView();
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    const second = getView();
    const third = getView();
    await new Promise((r) => setTimeout(r, 10));
    expect(answers).toHaveLength(1); // nothing more is asked while a read is under way
    answers[0].resolve({ n: 1 });
    await expect(first).resolves.toEqual({ n: 1 });
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1].resolve({ n: 2 });
    await expect(second).resolves.toEqual({ n: 2 });
    await expect(third).resolves.toEqual({ n: 2 });
    expect(fake.count('get_view')).toBe(2);

    // A failed read leaves its own caller with the failure and the next read still goes out.
    const failing = getView();
    await vi.waitFor(() => expect(answers).toHaveLength(3));
    const after = getView();
    answers[2].reject('no view');
    await expect(failing).rejects.toBe('no view');
    await vi.waitFor(() => expect(answers).toHaveLength(4));
    answers[3].resolve({ n: 4 });
    await expect(after).resolves.toEqual({ n: 4 });
  });

  it('a primed read is the one the first getView takes; later calls read anew', async () => {
    const answers = [];
    fake = installFakeShell({ replies: { get_view: () => new Promise((resolve) => answers.push(resolve)) } });
    primeView();
    primeView(); // one read, however often it is primed
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    const first = getView();
    expect(fake.count('get_view')).toBe(1);
    answers[0]({ n: 1 });
    await expect(first).resolves.toEqual({ n: 1 });

    const second = getView();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]({ n: 2 });
    await expect(second).resolves.toEqual({ n: 2 });

    // While a read is under way nothing is primed: the next caller waits for a read after it.
    const under = getView();
    await vi.waitFor(() => expect(answers).toHaveLength(3));
    primeView();
    const after = getView();
    answers[2]({ n: 3 });
    await expect(under).resolves.toEqual({ n: 3 });
    await vi.waitFor(() => expect(answers).toHaveLength(4));
    answers[3]({ n: 4 });
    await expect(after).resolves.toEqual({ n: 4 });
  });

  it('the home folder of the view read is the one paths are shortened by', async () => {
    fake.setView({ welcomed: true, home: '/srv/users/ann' });
    await getView();
    expect(shortPath('/srv/users/ann/.cache')).toBe('~/.cache');
    expect(shortPath('/home/ann/.cache')).toBe('/home/ann/.cache');
    fake.setView({ welcomed: true, home: '/home/ann' });
    await getView();
    expect(shortPath('/srv/users/ann/.cache')).toBe('/srv/users/ann/.cache');
    rememberHome(null);
  });

  it('fitHeight sets its own window to the inner width by the height', async () => {
    await PageApi.fitHeight(412);
    expect(fake.calls).toEqual([{ cmd: 'window:set_size', args: { width: window.innerWidth, height: 412 } }]);
  });

  it('"view-changed" and "open-sheet" call back without arguments until unsubscribed', async () => {
    const changed = vi.fn();
    const sheet = vi.fn();
    expect(fake.emit('view-changed')).toBe(false); // before any subscription: nobody hears it
    const stopChanged = await subscribeViewChanged(changed);
    const stopSheet = await subscribeOpenSheet(sheet);
    fake.emit('view-changed', { ignored: true });
    fake.emit('open-sheet');
    fake.emit('view-changed');
    expect(changed.mock.calls).toEqual([[], []]);
    expect(sheet.mock.calls).toEqual([[]]);
    stopChanged();
    fake.emit('view-changed');
    fake.emit('open-sheet');
    expect(changed).toHaveBeenCalledTimes(2);
    expect(sheet).toHaveBeenCalledTimes(2);
    stopSheet();
  });

  it('the four cleanup events reach their handlers with their payloads as data', async () => {
    const h = { start: vi.fn(), line: vi.fn(), done: vi.fn(), freed: vi.fn() };
    const stop = await subscribeCleanEvents(h);
    const hostileLine = '<img src=x onerror="window.__pwned=1">"); alert(1)//';
    const outcome = { id: '/x', how: 'delete', ok: true, freed: 5, handedOff: false, reason: '', output: hostileLine, freeing: true };
    fake.emit('clean-start', '/x');
    fake.emit('clean-line', { id: '/x', line: hostileLine });
    fake.emit('clean-done', outcome);
    fake.emit('clean-freed', { id: '/x', freed: 4096, done: true });
    expect(h.start.mock.calls).toEqual([['/x']]);
    expect(h.line.mock.calls).toEqual([['/x', hostileLine]]);
    expect(h.done.mock.calls).toEqual([[outcome]]);
    expect(h.freed.mock.calls).toEqual([['/x', 4096, true]]);
    expect(window.__pwned).toBeUndefined();
    stop();
    fake.emit('clean-start', '/y');
    expect(h.start).toHaveBeenCalledTimes(1);
  });

  it('a handler that throws does not keep the event from the others', async () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const second = vi.fn();
    const stopA = await subscribeViewChanged(() => {
      throw new Error('boom');
    });
    const stopB = await subscribeViewChanged(second);
    fake.emit('view-changed');
    expect(second).toHaveBeenCalledTimes(1);
    // A payload that is not JSON is dropped, never run.
    fake.shell.deliver('view-changed', 'window.__pwned = 1');
    expect(second).toHaveBeenCalledTimes(1);
    expect(window.__pwned).toBeUndefined();
    stopA();
    stopB();
    quiet.mockRestore();
  });
});
