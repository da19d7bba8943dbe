import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell.js';
import { GB, MB, hostile, makeGroup, makeItem, makeSection, makeView, views } from '../testing/fixtures.js';
import { ReviewSheet } from './ReviewSheet.jsx';

let fake = null;

beforeAll(async () => {
  await Promise.all([import('../shell/core.js'), import('../shell/event.js')]);
});

afterEach(() => {
  cleanup();
  if (fake) fake.remove();
  fake = null;
  window.history.replaceState(null, '', '/');
});

function draw(view, { search = '', replies = {}, shell = true, focus = 'ready' } = {}) {
  window.history.replaceState(null, '', '/index.html' + search);
  if (shell) fake = installFakeShell({ view, replies });
  const props = { onClose: vi.fn(), refresh: vi.fn(), flash: vi.fn() };
  const result = render(<ReviewSheet v={view} focus={focus} {...props} />);
  return { ...result, c: result.container, ...props };
}

// Waits until the page listens for the cleanup events.
async function listening() {
  await waitFor(() => expect(typeof fake.shell.deliver).toBe('function'));
}

const text = (el) => (el ? el.textContent : null);
const bar = (c) => text(c.querySelector('.apbar .txt'));
const button = (c, label) => [...c.querySelectorAll('button')].find((b) => b.textContent === label || b.getAttribute('aria-label') === label);
const buttonStarting = (c, start) => [...c.querySelectorAll('button')].find((b) => b.textContent.startsWith(start));
const group = (c, key) => c.querySelector(`[data-group="${key}"]`);
const groupBox = (c, key) => group(c, key).querySelector('.grp .cb');
const itemRow = (c, id) => c.querySelector(`.sitem[data-id="${id}"]`);
const heads = (c) => [...c.querySelectorAll('.rvh')].map((h) => [text(h.querySelector('.t')), text(h.querySelector('.note')), text(h.querySelector('.total'))]);
const treeRows = (c, section) =>
  [...c.querySelectorAll(`[data-section="${section}"] .trow`)].map(
    (r) => `${r.style.paddingLeft || '0px'} ${r.classList.contains('dir') ? 'dir' : 'item'} ${r.querySelector('.cb').className.split(' ')[1]} ${text(r.querySelector('.tn'))} | ${text(r.querySelector('.sz'))}`,
  );
const cmds = (name) => fake.calls.filter((x) => x.cmd === name).map((x) => x.args);

describe('choosing what goes', () => {
  it('opens with every ready item chosen and both lanes listed', () => {
    const { c } = draw(views.overview);
    expect(heads(c)).toEqual([
      ['Ready to clear', 'comes back with a download, a rebuild, or on its own', '7.6 GB'],
      ['Your call', 'check what you want gone', '9.2 GB'],
    ]);
    const rows = [...c.querySelectorAll('.grp')].map((g) => [
      g.querySelector('.cb').getAttribute('aria-checked'),
      text(g.querySelector('button.nm')),
      text(g.querySelector('.tag')),
      text(g.querySelector('.sz')),
      g.querySelector('.sw') ? g.querySelector('.sw').getAttribute('aria-checked') : null,
    ]);
    expect(rows).toEqual([
      ['true', 'Build output · 3 items', 'Rebuild', '4.4 GB', null],
      ['true', 'Package caches · 2 items', 'Download', '2.8 GB', 'false'],
      ['true', 'App caches · 1 item', 'Free', '0.4 GB', 'false'],
      ['false', 'Old downloads · 2 items', 'Download', '4.1 GB', null],
      ['false', 'Docker leftovers · 1 item', 'Download', '5.1 GB', null],
    ]);
    expect(bar(c)).toBe("7.6 GB selected. Next you'll see each thing that goes, and how, before anything does.");
    expect(buttonStarting(c, 'Continue with').textContent).toBe('Continue with 7.6 GB');
    expect(c.querySelector('.sheet').getAttribute('role')).toBe('dialog');
    expect(c.querySelector('.sheet').getAttribute('aria-label')).toBe('Review the plan');
  });

  it('a partly chosen group is chosen whole by the first click and emptied by the next', () => {
    const { c } = draw(views.overview, { search: '?open=ready:build-output' });
    fireEvent.click(itemRow(c, '/home/ann/Projects/api/target').querySelector('.cb'));
    expect(groupBox(c, 'ready:build-output').getAttribute('aria-checked')).toBe('mixed');
    expect(groupBox(c, 'ready:build-output').querySelector('[data-icon]').dataset.icon).toBe('DashIcon');
    expect(bar(c)).toMatch(/^6\.1 GB selected/);
    fireEvent.click(groupBox(c, 'ready:build-output'));
    expect(groupBox(c, 'ready:build-output').getAttribute('aria-checked')).toBe('true');
    fireEvent.click(groupBox(c, 'ready:build-output'));
    expect(groupBox(c, 'ready:build-output').getAttribute('aria-checked')).toBe('false');
    expect(groupBox(c, 'ready:build-output').querySelector('svg')).toBeNull();
    expect(bar(c)).toMatch(/^3\.2 GB selected/);
  });

  it('"Select all" and "Select none" take both lanes', () => {
    const { c } = draw(views.overview);
    fireEvent.click(button(c, 'Select all'));
    expect(buttonStarting(c, 'Continue with').textContent).toBe('Continue with 16.8 GB');
    fireEvent.click(button(c, 'Select none'));
    expect(buttonStarting(c, 'Continue with').textContent).toBe('Continue with 0.0 GB');
    expect(buttonStarting(c, 'Continue with').disabled).toBe(true);
  });

  it('with nothing ready, nothing is chosen until an item of "Your call" is', () => {
    const view = makeView({ ready: makeSection([]) });
    const { c } = draw(view, { search: '?open=call:docker' });
    expect(text(c.querySelector('.scroll > .why'))).toBe('Nothing is ready right now.');
    expect(buttonStarting(c, 'Continue with').textContent).toBe('Continue with 0.0 GB');
    expect(buttonStarting(c, 'Continue with').disabled).toBe(true);
    fireEvent.click(itemRow(c, 'docker:images').querySelector('.cb'));
    expect(buttonStarting(c, 'Continue with').disabled).toBe(false);
    expect(buttonStarting(c, 'Continue with').textContent).toBe('Continue with 5.1 GB');
  });

  it('an open group shows how its data comes back, the switch text and each item', () => {
    const items = [
      makeItem({ path: '/home/ann/.cache/a', label: 'a', why: 'Idle for 90 days', back: 'Downloads again', flags: ['replaced-app'] }),
      makeItem({ path: null, id: 'docker:build-cache', label: 'b', why: '', back: 'Rebuilt' }),
    ];
    const view = makeView({
      ready: makeSection([makeGroup({ kind: 'app-caches', items, about: 'About caches', back: 'They come back', askAuto: false, auto: true, replace: 'gone' })]),
    });
    const { c } = draw(view, { search: '?open=ready:app-caches' });
    expect(text(c.querySelector('.grp .tag'))).toBe('Gone');
    expect(text(c.querySelector('.about-line'))).toBe('About caches');
    expect(c.querySelector('.grp .sw').classList.contains('on')).toBe(true);
    expect(c.querySelector('.grp .sw').title).toBe(
      'Quorvane clears these by itself whenever they show up here. For now it only lists what it would have cleared.',
    );
    expect([...c.querySelectorAll('.subs .about p')].map(text)).toEqual([
      'They come back',
      "Clean automatically: when it's on, Quorvane clears these by itself whenever they show up here, after each look (about every six hours). For now that's a dry run: History lists what it would have cleared, and nothing is deleted.",
    ]);
    const rows = [...c.querySelectorAll('.sitem')].map((r) => [...r.querySelectorAll('.icol > div')].map(text));
    expect(rows).toEqual([
      ['a · replaced app', 'Idle for 90 days · Downloads again', '~/.cache/a'],
      ['b', 'Rebuilt'],
    ]);
    expect(button(c, 'Hide items').textContent).toBe('▾');
    fireEvent.click(button(c, 'Hide items'));
    expect(c.querySelector('.subs')).toBeNull();
    expect(button(c, 'Show items').textContent).toBe('▸');
  });

  it.each([
    ['succeeds: the view is read again', null, 1],
    ['fails: nothing is read or shown', () => Promise.reject(new Error('store is locked')), 0],
  ])('the "Clean automatically" switch sends the opposite; when it %s', async (_, reply, reads) => {
    const { c, refresh, flash } = draw(views.overview, { replies: { set_auto: reply } });
    fireEvent.click(group(c, 'ready:package-caches').querySelector('.sw'));
    await waitFor(() => expect(cmds('set_auto')).toEqual([{ kind: 'package-caches', on: true }]));
    await act(async () => {});
    expect(refresh).toHaveBeenCalledTimes(reads);
    expect(flash).not.toHaveBeenCalled();
  });
});

describe('new views while the sheet is open', () => {
  it('the first step follows the plan by id; the files step keeps what it carried', () => {
    const view = filesView();
    const { c, rerender } = draw(view);
    const redraw = (next) => rerender(<ReviewSheet v={next} focus="ready" onClose={() => {}} refresh={() => {}} flash={() => {}} />);
    // An item leaves the plan and a new one joins: the first is no longer counted, the new
    // one is not chosen.
    const next = structuredClone(view);
    next.ready.groups[0].items.shift();
    next.ready.groups[0].items.push(makeItem({ path: '/home/ann/new', label: 'new', frees: 9 * GB }));
    redraw(next);
    expect(buttonStarting(c, 'Continue with').textContent).toBe('Continue with 0.4 GB');
    toFiles(c);
    expect(bar(c)).toBe('5 items, 0.4 GB.');
    redraw(makeView({ ready: makeSection([]), yourCall: makeSection([]) }));
    expect(bar(c)).toBe('5 items, 0.4 GB.');
    expect(treeRows(c, 'delete')).toHaveLength(6);
  });
});

describe('the item menu', () => {
  const openMenu = (c, id) => fireEvent.click(itemRow(c, id).querySelector('.dots'), { clientX: 400, clientY: 300 });

  it('opens beside the pointer; "Keep this" keeps, closes and reads; "Show in Folder" reveals', async () => {
    const { c, refresh } = draw(views.overview, { search: '?open=ready:build-output' });
    openMenu(c, '/home/ann/Projects/api/target');
    const menu = c.querySelector('.pop-menu');
    expect([menu.style.left, menu.style.top]).toEqual(['250px', '308px']);
    expect([...menu.querySelectorAll('button')].map(text)).toEqual(['Keep this', 'Show in Folder']);
    fireEvent.click(button(c, 'Show in Folder'));
    expect(c.querySelector('.pop-menu')).toBeNull();
    openMenu(c, '/home/ann/Projects/api/target');
    fireEvent.click(button(c, 'Keep this'));
    await waitFor(() => expect(c.querySelector('.pop-menu')).toBeNull());
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(fake.calls.filter((x) => x.cmd !== 'get_view')).toEqual([
      { cmd: 'reveal', args: { path: '/home/ann/Projects/api/target' } },
      { cmd: 'keep', args: { id: '/home/ann/Projects/api/target', keep: true } },
    ]);
  });

  it('stays open when keeping fails; an item without a path has no "Show in Folder"', async () => {
    const { c, refresh } = draw(views.overview, { search: '?open=call:docker', replies: { keep: () => Promise.reject(new Error('no')) } });
    openMenu(c, 'docker:images');
    expect([...c.querySelectorAll('.pop-menu button')].map(text)).toEqual(['Keep this']);
    fireEvent.click(button(c, 'Keep this'));
    await waitFor(() => expect(cmds('keep')).toHaveLength(1));
    await act(async () => {});
    expect(c.querySelector('.pop-menu')).not.toBeNull();
    expect(refresh).not.toHaveBeenCalled();
  });

  it('Escape closes the menu first, then the sheet; a click beside the menu closes only the menu', () => {
    const { c, onClose } = draw(views.overview, { search: '?open=ready:build-output' });
    openMenu(c, '/home/ann/Projects/api/target');
    fireEvent.click(c.querySelector('.menulayer'));
    expect(c.querySelector('.pop-menu')).toBeNull();
    openMenu(c, '/home/ann/Projects/api/target');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(c.querySelector('.pop-menu')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('closing', () => {
  it.each([
    ['"Not now"', (c) => fireEvent.click(button(c, 'Not now'))],
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['a click on the backdrop', (c) => fireEvent.click(c.querySelector('.dim'))],
  ])('%s closes the sheet', (_, act) => {
    const { c, onClose } = draw(views.overview);
    act(c);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

// A plan whose files make the tree interesting, with each way of going.
function filesView() {
  const d = (path, label, frees, kind = 'build-output') => makeItem({ path, label, kind, bytes: frees, frees, how: 'delete' });
  return makeView({
    ready: makeSection([
      makeGroup({
        kind: 'build-output',
        label: 'Build output',
        items: [
          d('/home/ann/a/b/d', 'd', 300 * MB),
          d('/home/ann/a/b/c', 'c', 200 * MB),
          d('/home/ann/Library/Caches/X', 'X', 100 * MB),
          d('/home/ann/p', 'p', 50 * MB),
          d('/home/ann/p/q/r', 'r', 25 * MB),
        ],
      }),
      makeGroup({ kind: 'app-caches', label: 'App caches', items: [d('/home/ann/.cache/z', 'z', 10 * MB, 'app-caches')] }),
      makeGroup({ kind: 'logs', label: 'Logs', items: [makeItem({ path: '/home/ann/logs', label: 'logs', kind: 'logs', how: 'none', frees: 5 * MB })] }),
    ]),
    yourCall: makeSection([
      makeGroup({
        kind: 'old-downloads',
        label: 'Old downloads',
        items: [makeItem({ path: '/home/ann/Downloads/x.iso', label: 'x.iso', kind: 'old-downloads', how: 'trash', frees: 1 * GB })],
      }),
      makeGroup({
        kind: 'docker',
        label: 'Docker leftovers',
        items: [
          makeItem({ id: 'docker:images', path: null, label: 'Unused images', kind: 'docker', how: 'tool', frees: 2 * GB }),
          makeItem({ id: 'podman:images', path: null, label: 'Podman images', kind: 'docker', how: 'tool', frees: 1 * GB, command: 'podman image prune' }),
        ],
      }),
    ]),
  });
}

function toFiles(c) {
  fireEvent.click(buttonStarting(c, 'Continue with'));
}

describe('the files step', () => {
  it('shows each way of going as a folder tree, chains of single folders as one row', () => {
    const { c } = draw(filesView());
    fireEvent.click(button(c, 'Select all'));
    toFiles(c);
    expect(heads(c)).toEqual([
      ['Delete', "caches that download again when they're needed, so they skip the Trash", '0.7 GB'],
      ['Move to the Trash', 'the space comes back when you empty the Trash', '1.0 GB'],
      ['Removed by its own tool', 'the app that made each one removes it', '3.0 GB'],
    ]);
    expect([...c.querySelectorAll('.rvh')].map((h) => h.style.marginTop)).toEqual(['', '14px', '14px']);
    // Below the top, rows are sorted by name whatever the case; an item under another item
    // hangs below it, and the size of a row counts everything below it.
    expect(treeRows(c, 'delete')).toEqual([
      '0px dir on ~ 6 items | 0.7 GB',
      '18px item on .cache/z App caches | 10 MB',
      '18px dir on a/b 2 items | 0.5 GB',
      '36px item on c Build output | 0.2 GB',
      '36px item on d Build output | 0.3 GB',
      '18px item on Library/Caches/X Build output | 0.1 GB',
      '18px item on p Build output | 75 MB',
      '36px item on q/r Build output | 25 MB',
    ]);
    expect(text(c.querySelector('.trow[data-key="/~/Library/Caches/X"] .tn .pre'))).toBe('Library/Caches/');
    expect(treeRows(c, 'trash')).toEqual(['0px item on ~/Downloads/x.iso Old downloads | 1.0 GB']);
    expect(text(c.querySelector('[data-section="trash"] .tn .pre'))).toBe('~/Downloads/');
    expect(treeRows(c, 'tool')).toEqual(['0px item on Unused images Docker removes it | 2.0 GB', '0px item on Podman images Podman removes it | 1.0 GB']);
    // The item whose "how" is "none" is in no section, and the select bar stands only under the first.
    expect(c.textContent).not.toContain('logs');
    expect(c.querySelectorAll('.selbar')).toHaveLength(1);
    expect(c.querySelector('[data-section="delete"] .selbar')).not.toBeNull();
    expect(bar(c)).toBe('9 items, 4.7 GB.');
    expect(buttonStarting(c, 'Clean up').textContent).toBe('Clean up 4.7 GB');
  });

  it('folder boxes follow what lies below them; an item with children follows itself only', async () => {
    const { c } = draw(filesView());
    toFiles(c);
    const box = (key) => c.querySelector(`.trow[data-key="${key}"] .cb`);
    fireEvent.click(box('/~/a/b/c'));
    expect(box('/~/a/b').getAttribute('aria-checked')).toBe('mixed');
    fireEvent.click(box('/~/a/b'));
    expect(box('/~/a/b/c').getAttribute('aria-checked')).toBe('true');
    fireEvent.click(box('/~/p'));
    expect([box('/~/p'), box('/~/p/q/r')].map((b) => b.getAttribute('aria-checked'))).toEqual(['false', 'true']);
    // Folding a folder hides its rows.
    fireEvent.click(c.querySelector('.trow[data-key="/~/a/b"] .chev'));
    expect(c.querySelector('.trow[data-key="/~/a/b/c"]')).toBeNull();
    expect(c.querySelector('.trow[data-key="/~/a/b"] .chev').getAttribute('aria-label')).toBe('Show contents');
    fireEvent.click(c.querySelector('.trow[data-key="/~/p"] .show'));
    await waitFor(() => expect(cmds('reveal')).toEqual([{ path: '/home/ann/p' }]));
  });

  it('the first section\'s select bar works on every carried item; "Back" keeps the choice', () => {
    const { c } = draw(filesView());
    fireEvent.click(button(c, 'Select all'));
    toFiles(c);
    fireEvent.click(button(c, 'Select none'));
    expect(bar(c)).toBe('Nothing selected.');
    expect(buttonStarting(c, 'Clean up').disabled).toBe(true);
    fireEvent.click(button(c, 'Select all'));
    expect(bar(c)).toBe('9 items, 4.7 GB.');
    fireEvent.click(c.querySelector('[data-section="tool"] .trow .cb'));
    fireEvent.click(button(c, 'Back'));
    expect(group(c, 'call:docker').querySelector('.cb').getAttribute('aria-checked')).toBe('mixed');
  });

  it('sends the chosen ids in carried order and the ready kinds of which nothing was carried', async () => {
    const { c } = draw(filesView(), { search: '?open=call:docker' });
    fireEvent.click(groupBox(c, 'ready:app-caches'));
    fireEvent.click(itemRow(c, 'docker:images').querySelector('.cb'));
    toFiles(c);
    // Unchosen here: no kind is declined for it.
    fireEvent.click(c.querySelector('.trow[data-key="/~/p/q/r"] .cb'));
    fireEvent.click(buttonStarting(c, 'Clean up'));
    await waitFor(() => expect(cmds('clean')).toHaveLength(1));
    expect(cmds('clean')[0]).toEqual({
      ids: ['/home/ann/a/b/d', '/home/ann/a/b/c', '/home/ann/Library/Caches/X', '/home/ann/p', 'docker:images'],
      declinedKinds: ['app-caches'],
    });
  });

  it('while starting nothing closes; a failed cleanup is shown and the step stays as it was', async () => {
    let fail;
    const { c, onClose, flash, refresh } = draw(filesView(), {
      replies: { clean: () => new Promise((_, reject) => (fail = () => reject(new Error('The plan changed, look again')))) },
    });
    toFiles(c);
    fireEvent.click(buttonStarting(c, 'Clean up'));
    await waitFor(() => expect(cmds('clean')).toHaveLength(1));
    expect(buttonStarting(c, 'Starting').textContent).toBe('Starting…');
    expect(buttonStarting(c, 'Starting').disabled).toBe(true);
    expect(button(c, 'Back').disabled).toBe(true);
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(c.querySelector('.dim'));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => fail());
    await waitFor(() => expect(flash).toHaveBeenCalled());
    expect(flash).toHaveBeenCalledWith('The plan changed, look again');
    expect(c.querySelector('.sheet').dataset.step).toBe('files');
    expect(buttonStarting(c, 'Clean up').textContent).toBe('Clean up 0.7 GB');
    expect(button(c, 'Back').disabled).toBe(false);
    expect(refresh).not.toHaveBeenCalled();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

// A cleanup of five items with every kind of ending. The reply of `clean` waits until the test
// lets it go, so events can come before it.
function progressView() {
  return makeView({
    ready: makeSection([
      makeGroup({
        items: [
          makeItem({ path: '/home/ann/del/staged', label: 'staged', how: 'delete', frees: 2 * GB }),
          makeItem({ path: '/home/ann/del/refused', label: 'refused', how: 'delete', frees: 1 * GB }),
          makeItem({ path: '/home/ann/Downloads/old.iso', label: 'old.iso', how: 'trash', frees: 3 * GB }),
          makeItem({ id: 'docker:images', path: null, label: 'Unused images', how: 'tool', frees: 4 * GB }),
          makeItem({ path: '/home/ann/.steam/steamapps/common/Game', label: 'Game', how: 'tool', frees: 5 * GB, command: "xdg-open 'steam://uninstall/7'" }),
        ],
      }),
    ]),
    yourCall: makeSection([]),
  });
}

const outcome = (id, how, over = {}) => ({ id, how, ok: true, freed: 0, handedOff: false, reason: '', output: '', freeing: false, ...over });
const rowsOf = (c) =>
  [...c.querySelectorAll('.ritem')].map((r) =>
    [
      text(r.querySelector('.lbl')),
      text(r.querySelector('.live')),
      text(r.querySelector('.txt > .why')),
      r.querySelector('.spin') ? 'spin' : '',
      `${text(r.querySelector('.rstate'))}${r.querySelector('.rstate .okay') ? ' (okay)' : r.querySelector('.rstate .bad') ? ' (bad)' : ''}`,
    ]
      .filter((x) => x)
      .join(' | '),
  );
const header = (c) => `${text(c.querySelector('.rvh .t'))} — ${text(c.querySelector('.rvh .note'))}`;

async function startCleanup(view, ids) {
  let release;
  const drawn = draw(view, { replies: { clean: () => new Promise((resolve) => (release = () => resolve(ids))) } });
  await listening();
  toFiles(drawn.c);
  fireEvent.click(buttonStarting(drawn.c, 'Clean up'));
  await waitFor(() => expect(cmds('clean')).toHaveLength(1));
  return {
    ...drawn,
    release: async () => {
      await act(async () => release());
      await waitFor(() => expect(drawn.c.querySelector('.sheet').dataset.step).toBe('done'));
    },
  };
}

describe('following the cleanup', () => {
  it('keeps the events that come before the reply, then follows each item to its end', async () => {
    const ids = ['/home/ann/del/staged', '/home/ann/del/refused', '/home/ann/Downloads/old.iso', 'docker:images', '/home/ann/.steam/steamapps/common/Game'];
    const { c, release, refresh } = await startCleanup(progressView(), ids);
    act(() => {
      fake.emit('clean-start', ids[0]);
      fake.emit('clean-line', { id: ids[0], line: 'staging…' });
      // An id that is not part of this cleanup.
      fake.emit('clean-start', '/home/ann/elsewhere');
    });
    await release();
    expect(c.querySelector('.sheet').dataset.step).toBe('done');
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(header(c)).toBe('Cleaning up — one at a time, each checked again right before it goes');
    expect(rowsOf(c)).toEqual([
      'staged | staging… | spin | Deleting',
      'refused | Waiting',
      'old.iso | Waiting',
      'Unused images | Waiting',
      'Game | Waiting',
    ]);
    expect(text(c.querySelector('.ritem[data-id="docker:images"] .p'))).toBe('Docker removes it');
    expect(bar(c)).toBe('Cleanup keeps going if you close this.');
    expect(button(c, 'Close')).toBeTruthy();

    act(() => {
      fake.emit('clean-done', outcome(ids[0], 'delete', { freeing: true }));
      fake.emit('clean-start', ids[1]);
      fake.emit('clean-done', outcome(ids[1], 'delete', { ok: false, reason: 'Its app is running' }));
      fake.emit('clean-freed', { id: ids[0], freed: 500 * MB, done: false });
      fake.emit('clean-start', ids[2]);
    });
    expect(refresh).toHaveBeenCalledTimes(3);
    expect(rowsOf(c).slice(0, 3)).toEqual(['staged | spin | 0.5 GB back', 'refused | Its app is running | Stayed (bad)', 'old.iso | spin | Moving']);
    expect(bar(c)).toBe('0.5 GB back so far. Cleanup keeps going if you close this.');

    act(() => {
      fake.emit('clean-done', outcome(ids[2], 'trash', { freed: 3 * GB }));
      fake.emit('clean-start', ids[3]);
      fake.emit('clean-line', { id: ids[3], line: 'Deleted: sha256:1' });
      fake.emit('clean-done', outcome(ids[3], 'tool', { ok: false, reason: 'It stopped with an error', output: 'Error response from daemon\nconflict' }));
      fake.emit('clean-start', ids[4]);
      fake.emit('clean-done', outcome(ids[4], 'tool', { handedOff: true, freed: 5 * GB }));
    });
    expect(header(c)).toBe('Freeing space — everything is cleared, and the disk is still giving the space back');
    expect(rowsOf(c).slice(2)).toEqual([
      'old.iso | In the Trash (okay)',
      'Unused images | It stopped with an error | Didn\'t finish (bad)',
      'Game | Finishes in Steam',
    ]);
    expect(bar(c)).toBe('8.5 GB back so far. Cleanup keeps going if you close this.');

    act(() => fake.emit('clean-freed', { id: ids[0], freed: 1_990 * MB, done: true }));
    expect(header(c)).toBe('Done — 2 items stayed, and each says why');
    expect(rowsOf(c)[0]).toBe('staged | Freed 2.0 GB (okay)');
    expect(bar(c)).toBe('Freed 10.0 GB. 3.0 GB more comes back when you empty the Trash.');
    expect(button(c, 'Done')).toBeTruthy();
    // The planned size stays whatever the outcome.
    expect([...c.querySelectorAll('.ritem > .sz')].map(text)).toEqual(['2.0 GB', '1.0 GB', '3.0 GB', '4.0 GB', '5.0 GB']);
  });

  it('ignores freeing ticks for items without a result; a line for a waiting item shows once it goes', async () => {
    const ids = ['/home/ann/del/staged', '/home/ann/del/refused'];
    const { c, release } = await startCleanup(progressView(), ids);
    await release();
    act(() => {
      fake.emit('clean-freed', { id: ids[0], freed: 100, done: true });
      fake.emit('clean-freed', { id: '/home/ann/other', freed: 100, done: true });
      fake.emit('clean-line', { id: ids[1], line: 'still waiting' });
    });
    expect(rowsOf(c)).toEqual(['staged | Waiting', 'refused | Waiting']);
    expect(c.querySelectorAll('.ritem')).toHaveLength(2);
    act(() => fake.emit('clean-start', ids[1]));
    expect(rowsOf(c)[1]).toBe('refused | still waiting | spin | Deleting');
  });

  it('shows a tool\'s output as text, folded until asked', async () => {
    const ids = ['docker:images'];
    const { c, release } = await startCleanup(progressView(), ids);
    await release();
    const output = `${hostile.img}\n${hostile.script}\n${hostile.rtl}`;
    act(() => {
      fake.emit('clean-start', ids[0]);
      fake.emit('clean-line', { id: ids[0], line: hostile.img });
    });
    expect(text(c.querySelector('.live'))).toBe(hostile.img);
    act(() => fake.emit('clean-done', outcome(ids[0], 'tool', { ok: false, reason: hostile.quote, output })));
    expect(c.querySelector('.rout')).toBeNull();
    fireEvent.click(button(c, 'Output'));
    expect(c.querySelector('.cmds.rout').textContent).toBe(output);
    expect(text(c.querySelector('.ritem .why'))).toBe(hostile.quote);
    expect(c.querySelector('.sheet img, .sheet script')).toBeNull();
    fireEvent.click(button(c, 'Hide output'));
    expect(c.querySelector('.rout')).toBeNull();
  });

  it('a reply with no ids says nothing went', async () => {
    const { c, release } = await startCleanup(progressView(), []);
    await release();
    expect(text(c.querySelector('.scroll > .why'))).toBe('Nothing went.');
    expect(button(c, 'Close')).toBeTruthy();
    expect(bar(c)).toBe('Cleanup keeps going if you close this.');
  });

  it('stops listening when the sheet closes', async () => {
    const { unmount } = draw(progressView());
    await listening();
    unmount();
    // The event module keeps its deliver function; with no handler left nothing runs.
    expect(() => fake.emit('clean-done', outcome('x', 'delete'))).not.toThrow();
  });
});

describe('previews outside the program', () => {
  it.each([
    ['', 'Cleaning up', ['Stayed', '0.4 GB back', 'In the Trash', 'Running', 'Waiting']],
    ['&finished=1', 'Done', ['Stayed', 'Freed 1.0 GB', 'In the Trash', "Didn't finish", 'Freed 3.9 GB']],
  ])('the address "?step=done%s" starts a made-up cleanup of the ready items', async (extra, title, states) => {
    const { c } = draw(progressView(), { shell: false, search: `?step=done${extra}` });
    await waitFor(() => expect(c.querySelector('.sheet').dataset.step).toBe('done'));
    expect(text(c.querySelector('.rvh .t'))).toBe(title);
    // Tools last, deeper paths first.
    expect([...c.querySelectorAll('.ritem .lbl')].map(text)).toEqual(['staged', 'refused', 'old.iso', 'Game', 'Unused images']);
    expect([...c.querySelectorAll('.ritem .rstate')].map(text)).toEqual(states);
    expect(text(c.querySelector('.ritem .why'))).toBe('Xcode is running, so it stays for now');
  });

});

// The page loaded again (its web process ended, or the program started again) draws the sheet
// anew from its address and, for a cleanup, from the shell's record of it.
describe('opened again where it stood', () => {
  const chooseSome = (c) => {
    fireEvent.click(groupBox(c, 'ready:app-caches'));
    fireEvent.click(itemRow(c, 'docker:images').querySelector('.cb'));
  };
  // What the user sees and what "Clean up" would send.
  const picture = (c) => ({
    step: c.querySelector('.sheet').dataset.step,
    bar: bar(c),
    boxes: [...c.querySelectorAll('.grp .cb, .sitem .cb, .trow .cb')].map((b) => b.getAttribute('aria-checked')),
    rows: [...treeRows(c, 'delete'), ...treeRows(c, 'trash'), ...treeRows(c, 'tool')],
    button: text(c.querySelector('.apbar .btn.pri')),
  });
  it.each([
    ['the first step with its choices', chooseSome],
    [
      'the files step with what was carried and what was left unchosen there',
      (c) => {
        chooseSome(c);
        toFiles(c);
        fireEvent.click(c.querySelector('.trow[data-key="/~/p/q/r"] .cb'));
      },
    ],
  ])('%s', async (_, go) => {
    const first = draw(filesView(), { search: '?sheet=ready&open=call:docker' });
    go(first.c);
    await act(async () => {});
    const before = picture(first.c);
    const address = window.location.search;
    cleanup();
    fake.remove();
    const again = draw(filesView(), { search: address });
    await act(async () => {});
    expect(picture(again.c)).toEqual(before);
    expect(window.location.search).toBe(address);
    if (before.step === 'files') {
      fireEvent.click(buttonStarting(again.c, 'Clean up'));
      await waitFor(() => expect(cmds('clean')).toHaveLength(1));
      expect(cmds('clean')[0]).toEqual({
        ids: ['/home/ann/a/b/d', '/home/ann/a/b/c', '/home/ann/Library/Caches/X', '/home/ann/p', 'docker:images'],
        declinedKinds: ['app-caches'],
      });
    }
  });

  it('its keys leave the address with the sheet; the other keys stay', async () => {
    const { c, unmount } = draw(filesView(), { search: '?sheet=ready&tab=Map&open=call:docker' });
    chooseSome(c);
    toFiles(c);
    await act(async () => {});
    expect(new URLSearchParams(window.location.search).get('step')).toBe('files');
    unmount();
    expect(window.location.search).toBe('?sheet=ready&tab=Map');
  });

  const ids = ['/home/ann/del/staged', '/home/ann/del/refused', '/home/ann/Downloads/old.iso'];
  const items = progressView().ready.groups[0].items.slice(0, 3);
  const record = (rows) => ({ ids, items, rows });
  it.each([
    [
      'under way',
      record({
        [ids[0]]: { state: 'done', result: outcome(ids[0], 'delete', { freeing: true }), freedNow: 500 * MB },
        [ids[1]]: { state: 'going', line: 'checking' },
        [ids[2]]: { state: 'queued' },
      }),
      'Cleaning up — one at a time, each checked again right before it goes',
      ['staged | spin | 0.5 GB back', 'refused | checking | spin | Deleting', 'old.iso | Waiting'],
      'Close',
    ],
    [
      'ended while the page was away',
      record({
        [ids[0]]: { state: 'done', result: outcome(ids[0], 'delete', { freed: 1_990 * MB }), freedNow: 1_990 * MB },
        [ids[1]]: { state: 'done', result: outcome(ids[1], 'delete', { ok: false, reason: 'Its app is running' }) },
        [ids[2]]: { state: 'done', result: outcome(ids[2], 'trash') },
      }),
      'Done — 1 item stayed, and each says why',
      ['staged | Freed 2.0 GB (okay)', 'refused | Its app is running | Stayed (bad)', 'old.iso | In the Trash (okay)'],
      'Done',
    ],
  ])('"done" inside the program shows the cleanup the shell has on record, %s, and starts none', async (_, rec, head, rows, close) => {
    // The view no longer holds what was cleared: the record brings its own items.
    const { c } = draw(views.overview, { search: '?sheet=ready&step=done', replies: { get_cleanup: rec } });
    await waitFor(() => expect(c.querySelectorAll('.ritem')).toHaveLength(3));
    expect(header(c)).toBe(head);
    expect(rowsOf(c)).toEqual(rows);
    expect(button(c, close)).toBeTruthy();
    expect(cmds('clean')).toEqual([]);
    expect(new URLSearchParams(window.location.search).get('step')).toBe('done');
  });

  it('events that come before the record count, whichever of the two is further along', async () => {
    let answer;
    const { c } = draw(views.overview, {
      search: '?sheet=ready&step=done',
      replies: { get_cleanup: () => new Promise((resolve) => (answer = resolve)) },
    });
    await waitFor(() => expect(cmds('get_cleanup')).toHaveLength(1));
    expect(c.querySelector('.ritem')).toBeNull();
    expect(c.querySelector('.scroll').textContent).toBe('');
    act(() => {
      fake.emit('clean-done', outcome(ids[1], 'delete'));
      fake.emit('clean-start', ids[2]);
    });
    await act(async () =>
      answer(
        record({
          [ids[0]]: { state: 'done', result: outcome(ids[0], 'delete') },
          [ids[1]]: { state: 'going' },
          [ids[2]]: { state: 'done', result: outcome(ids[2], 'trash') },
        }),
      ),
    );
    await waitFor(() => expect(c.querySelectorAll('.ritem')).toHaveLength(3));
    expect(rowsOf(c)).toEqual(['staged | Freed 0.0 GB (okay)', 'refused | Freed 0.0 GB (okay)', 'old.iso | In the Trash (okay)']);
    act(() => fake.emit('clean-start', ids[0]));
    expect(rowsOf(c)[0]).toBe('staged | Freed 0.0 GB (okay)');
  });

  it.each([
    ['no record', null],
    ['a record that cannot be read', () => Promise.reject(new Error('gone'))],
  ])('with %s "done" closes the sheet: there is nothing true to show', async (_, reply) => {
    const { c, onClose } = draw(views.overview, { search: '?sheet=ready&step=done', replies: { get_cleanup: reply } });
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(c.querySelector('.ritem')).toBeNull();
    expect(c.textContent).not.toContain('Nothing went');
    expect(cmds('clean')).toEqual([]);
  });
});

describe('long plans', () => {
  // 300 items in one kind, each in a folder of its own.
  function longView() {
    const items = Array.from({ length: 300 }, (_, i) => makeItem({ path: `/home/ann/p${i}/build`, label: `p${i}`, frees: MB }));
    return makeView({ ready: makeSection([makeGroup({ items })]), yourCall: makeSection([]) });
  }

  it.each([
    ['the open group of the first step', '.sitem', () => {}, 'p299'],
    ['the tree of the files step', '.trow:not(.dir)', (c) => toFiles(c), 'p99'],
  ])('draw %s in steps, every row in the end', async (_, selector, go, last) => {
    const { c } = draw(longView(), { search: '?open=ready:build-output' });
    go(c);
    const first = c.querySelectorAll(selector).length;
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(300);
    await waitFor(() => expect(c.querySelectorAll(selector)).toHaveLength(300));
    // The rows keep their order: the plan's, or the tree's by name.
    expect(text(c.querySelectorAll(selector)[299])).toContain(last);
  });

  it('draw the rows of the done step in steps, every row in the end', async () => {
    const view = longView();
    const ids = view.ready.groups[0].items.map((item) => item.id);
    const { c, release } = await startCleanup(view, ids);
    await release();
    expect(c.querySelectorAll('.ritem').length).toBeLessThan(300);
    await waitFor(() => expect(c.querySelectorAll('.ritem')).toHaveLength(300));
  });
});

describe('a step that follows another, by the keyboard', () => {
  it('takes the focus on its heading, never on "Clean up", and "Clean up" takes no repeated or early key', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const { c } = draw(views.overview);
      const go = buttonStarting(c, 'Continue with');
      go.focus();
      fireEvent.click(go);
      await waitFor(() => expect(c.querySelector('.sheet').dataset.step).toBe('files'));
      const heading = document.activeElement;
      expect([heading.getAttribute('role'), heading.textContent]).toEqual(['heading', 'Delete']);
      const clean = buttonStarting(c, 'Clean up');
      // fireEvent's answer is false when the page kept the key from pressing the button.
      expect(fireEvent.keyDown(clean, { key: 'Enter' })).toBe(false);
      vi.advanceTimersByTime(700);
      expect(fireEvent.keyDown(clean, { key: 'Enter' })).toBe(false);
      vi.advanceTimersByTime(300);
      expect(fireEvent.keyDown(clean, { key: 'Enter', repeat: true })).toBe(false);
      expect(fireEvent.keyDown(clean, { key: ' ', repeat: true })).toBe(false);
      expect(fireEvent.keyDown(clean, { key: 'Enter' })).toBe(true);
      // Back on the pick step, the focus is on its heading too.
      fireEvent.click(button(c, 'Back'));
      await waitFor(() => expect(c.querySelector('.sheet').dataset.step).toBe('pick'));
      expect(document.activeElement.textContent).toBe('Ready to clear');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('a step that follows another, by the pointer', () => {
  // Two clicks on "Continue with", `gap` ms apart: the second lands on what replaced it.
  it.each([
    { gap: 100, detail: 2 },
    { gap: 250, detail: 2 },
    { gap: 450, detail: 1 },
    { gap: 700, detail: 1 },
    { gap: 950, detail: 1 },
  ])('a double-click $gap ms apart on "Continue with" shows the files and cleans nothing', async ({ gap, detail }) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const { c, onClose } = draw(filesView());
      vi.advanceTimersByTime(2_000);
      fireEvent.click(buttonStarting(c, 'Continue with'), { detail: 1 });
      await waitFor(() => expect(c.querySelector('.sheet').dataset.step).toBe('files'));
      vi.advanceTimersByTime(gap);
      fireEvent.click(buttonStarting(c, 'Clean up'), { detail });
      // The files step may be shorter: the click may land beside the sheet instead.
      fireEvent.click(c.querySelector('.dim'), { detail });
      await act(async () => {});
      expect([c.querySelector('.sheet').dataset.step, cmds('clean'), onClose.mock.calls.length]).toEqual(['files', [], 0]);
      // A single click once the step has been seen cleans.
      vi.advanceTimersByTime(1_000);
      fireEvent.click(buttonStarting(c, 'Clean up'), { detail: 1 });
      await waitFor(() => expect(cmds('clean')).toHaveLength(1));
    } finally {
      vi.useRealTimers();
    }
  });

  it('a double-click on the button that opened the sheet does not turn on automatic cleaning', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const { c } = draw(views.overview);
      const auto = c.querySelector('.sw');
      fireEvent.click(auto, { detail: 2 });
      vi.advanceTimersByTime(300);
      fireEvent.click(auto, { detail: 1 });
      await act(async () => {});
      expect(cmds('set_auto')).toEqual([]);
      vi.advanceTimersByTime(1_000);
      fireEvent.click(auto, { detail: 1 });
      await waitFor(() => expect(cmds('set_auto')).toHaveLength(1));
    } finally {
      vi.useRealTimers();
    }
  });
});
