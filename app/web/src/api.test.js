// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  PageApi,
  getView,
  inShell,
  subscribeCleanEvents,
  subscribeOpenSheet,
  subscribeViewChanged,
} from './api.js';
import { rememberHome, shortPath } from './lib/format.js';
import { SHELL_OBJECT } from './shell/core.js';
import { installFakeShell } from './testing/fakeShell.js';

// Method, parameters, command sent, argument object sent (undefined: none), result outside.
const METHODS = [
  ['scanNow', [], 'scan_now', undefined, undefined],
  ['clean', [['a', 'b'], ['app-caches']], 'clean', { ids: ['a', 'b'], declinedKinds: ['app-caches'] }, ['a', 'b']],
  ['reveal', ['/home/ann/x'], 'reveal', { path: '/home/ann/x' }, undefined],
  ['keep', ['x', true], 'keep', { id: 'x', keep: true }, undefined],
  ['setAuto', ['app-caches', false], 'set_auto', { kind: 'app-caches', on: false }, undefined],
  ['cancelWaiting', ['/home/ann/y'], 'cancel_waiting', { id: '/home/ann/y' }, undefined],
  ['markSeen', [], 'mark_seen', undefined, undefined],
  ['setSetting', ['growth_gb', '10'], 'set_setting', { key: 'growth_gb', value: '10' }, undefined],
  ['exportReport', [], 'export_report', undefined, ''],
  ['openMain', [true], 'open_main', { sheet: true }, undefined],
  ['openFilesAndFolders', [], 'open_files_and_folders', undefined, undefined],
  ['openFullDiskAccess', [], 'open_full_disk_access', undefined, undefined],
  ['hidePopover', [], 'hide_popover', undefined, undefined],
  ['quit', [], 'quit', undefined, undefined],
  ['checkUpdate', [], 'check_update', undefined, { current: '0.1.0', latest: '0.1.1', newer: true }],
  ['openDownload', [], 'open_download', undefined, undefined],
  ['agreeNotice', [], 'agree_notice', undefined, undefined],
  ['autostart', [], 'get_autostart', undefined, true],
  ['setAutostart', [false], 'set_autostart', { on: false }, undefined],
  ['requestAccess', ['downloads'], 'request_access', { key: 'downloads' }, 'allowed'],
  ['askAgain', ['appdata'], 'ask_again', { key: 'appdata' }, 'allowed'],
  ['fullDiskAccess', [], 'full_disk_access', undefined, false],
  ['enableNotifications', [true], 'enable_notifications', { on: true }, undefined],
  ['notificationsOn', [], 'notifications_on', undefined, false],
  ['finishWelcome', ['folders', true], 'finish_welcome', { mode: 'folders', login: true }, undefined],
];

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

  it.each(METHODS)('%s resolves with its stub result and sends nothing', async (method, params, _cmd, _args, result) => {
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

  it.each(METHODS.filter(([method]) => method !== 'fitHeight'))(
    '%s sends %s with its arguments under their keys',
    async (method, params, cmd, args) => {
      await PageApi[method](...params);
      expect(fake.calls).toEqual([{ cmd, args: args ?? {} }]);
    },
  );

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
