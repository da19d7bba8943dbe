import { describe, expect, it } from 'vitest';
import {
  buildPathTree,
  cleanEvents,
  cleanOrder,
  progressBarText,
  progressFigures,
  progressHeader,
  rowStateView,
  statesForReply,
  toolName,
  treeItems,
} from './review.js';
import { ringSlicePath } from './ring.js';

const item = (path, over = {}) => ({ id: path ?? over.id, path, how: 'delete', frees: 1, ...over });

// A tree as lines: indentation, name, and "*" for a node that holds an item.
function lines(nodes, depth = 0) {
  return nodes.flatMap((n) => [`${'  '.repeat(depth)}${n.name}${n.item ? '*' : ''}`, ...lines(n.children, depth + 1)]);
}

describe('buildPathTree', () => {
  it.each([
    ['two items in one folder: one folder row', ['/home/ann/a/b/d', '/home/ann/a/b/c'], ['~/a/b', '  c*', '  d*']],
    ['a single deep item: one item row', ['/home/ann/Library/Caches/X'], ['~/Library/Caches/X*']],
    ['an item below another item hangs below it', ['/home/ann/p/q/r', '/home/ann/p'], ['~/p*', '  q/r*']],
    [
      'the top keeps its order; below it, names sort without regard to case or accents',
      ['/srv/z', '/home/ann/x/Émile', '/home/ann/x/beta', '/home/ann/x/alpha', '/home/ann/x/Zed'],
      ['srv/z*', '~/x', '  alpha*', '  beta*', '  Émile*', '  Zed*'],
    ],
    ['an item without a path gets a row named by its id', [null], ['docker:images*']],
  ])('%s', (_, paths, expected) => {
    const items = paths.map((p) => (p ? item(p) : item(null, { id: 'docker:images' })));
    expect(lines(buildPathTree(items))).toEqual(expected);
  });

  it('a folder counts every item below it, its own first', () => {
    const [top] = buildPathTree([item('/home/ann/p/q/r'), item('/home/ann/p'), item('/home/ann/p/a')]);
    expect(treeItems(top).map((i) => i.path)).toEqual(['/home/ann/p', '/home/ann/p/a', '/home/ann/p/q/r']);
  });
});

describe('cleanOrder', () => {
  it('puts tools last and deeper paths first, ties in their order', () => {
    const items = [
      item(null, { id: 'docker:images', how: 'tool' }),
      item('/home/ann/a'),
      item('/home/ann/.steam/steamapps/common/G', { how: 'tool' }),
      item('/home/ann/a/b/c'),
      item('/home/ann/b', { how: 'trash' }),
    ];
    expect(cleanOrder(items).map((i) => i.id)).toEqual(['/home/ann/a/b/c', '/home/ann/a', '/home/ann/b', '/home/ann/.steam/steamapps/common/G', 'docker:images']);
  });
});

describe('toolName', () => {
  it.each([
    ['xcrun simctl delete unavailable', 'Xcode'],
    ['docker image prune -a -f', 'Docker'],
    ['podman system prune', 'Podman'],
    ["xdg-open 'steam://uninstall/7'", 'Steam'],
  ])('%s → %s', (command, name) => expect(toolName({ command })).toBe(name));
});

describe('the done step', () => {
  const ok = (id, how, over = {}) => ({ id, how, ok: true, freed: 0, handedOff: false, reason: '', output: '', freeing: false, ...over });
  const items = new Map([
    ['a', item('a', { frees: 4e9 })],
    ['t', item('t', { how: 'trash', frees: 3e9 })],
  ]);
  const states = (entries) => new Map(entries);

  it.each([
    [
      'nothing back yet',
      ['a', 't'],
      [['a', { state: 'going' }]],
      'Cleaning up',
      'one at a time, each checked again right before it goes',
      'Cleanup keeps going if you close this.',
    ],
    [
      'one freeing, one in the Trash',
      ['a', 't'],
      [
        ['a', { state: 'done', result: ok('a', 'delete', { freeing: true }), freedNow: 1e9 }],
        ['t', { state: 'done', result: ok('t', 'trash') }],
      ],
      'Freeing space',
      'everything is cleared, and the disk is still giving the space back',
      '1.0 GB back so far. Cleanup keeps going if you close this.',
    ],
    [
      'all done with one failure',
      ['a', 't'],
      [
        ['a', { state: 'done', result: ok('a', 'delete', { ok: false, freed: 9e9 }) }],
        ['t', { state: 'done', result: ok('t', 'trash') }],
      ],
      'Done',
      '1 item stayed, and each says why',
      '3.0 GB more comes back when you empty the Trash.',
    ],
    ['all done, nothing freed', ['a'], [['a', { state: 'done', result: ok('a', 'delete') }]], 'Done', 'everything went', ''],
    ['no ids at all', [], [], 'Done', '', 'Cleanup keeps going if you close this.'],
  ])('%s', (_, doneList, entries, title, note, barText) => {
    const figures = progressFigures(doneList, states(entries), items);
    expect(progressHeader(doneList, figures)).toEqual({ title, note });
    expect(progressBarText(figures)).toBe(barText);
  });

  it.each([
    ['nothing yet', 'delete', undefined, 'Waiting', 'why', false],
    ['going, deleting', 'delete', { state: 'going' }, 'Deleting', 'why', true],
    ['going, moving', 'trash', { state: 'going' }, 'Moving', 'why', true],
    ['going, running', 'tool', { state: 'going' }, 'Running', 'why', true],
    ['handed off', 'tool', { state: 'done', result: ok('x', 'tool', { handedOff: true }) }, 'Finishes in Steam', 'why', false],
    ['freeing, no tick yet', 'delete', { state: 'done', result: ok('x', 'delete', { freeing: true }) }, 'Freeing', 'why', true],
    ['freeing', 'delete', { state: 'done', result: ok('x', 'delete', { freeing: true }), freedNow: 25e6 }, '25 MB back', 'why', true],
    ['in the Trash', 'trash', { state: 'done', result: ok('x', 'trash', { freed: 5 }) }, 'In the Trash', 'okay', false],
    ['freed', 'delete', { state: 'done', result: ok('x', 'delete', { freed: 2.5e9 }) }, 'Freed 2.5 GB', 'okay', false],
    ['a tool that failed', 'tool', { state: 'done', result: ok('x', 'tool', { ok: false }) }, "Didn't finish", 'bad', false],
    ['a removal that failed', 'delete', { state: 'done', result: ok('x', 'trash', { ok: false }) }, 'Stayed', 'bad', false],
  ])('a row %s', (_, how, row, text, cls, spin) => {
    expect(rowStateView({ how }, row)).toEqual({ text, cls, spin });
  });

  it('events update the row states; a reply keeps what came before it for its own ids only', () => {
    let s = new Map();
    s = cleanEvents.line(s, 'a', 'first line');
    s = cleanEvents.start(s, 'a');
    s = cleanEvents.start(s, 'gone');
    const unchanged = cleanEvents.freed(s, 'a', 10, true);
    expect(unchanged).toBe(s);
    s = cleanEvents.done(s, ok('a', 'delete', { freeing: true }));
    s = cleanEvents.freed(s, 'a', 10, false);
    expect(s.get('a')).toMatchObject({ state: 'done', line: 'first line', freedNow: 10, result: { freeing: true } });
    s = cleanEvents.freed(s, 'a', 20, true);
    expect(s.get('a')).toMatchObject({ freedNow: 20, result: { freed: 20, freeing: false } });
    const after = statesForReply(s, ['b', 'a']);
    expect([...after.keys()]).toEqual(['b', 'a']);
    expect(after.get('b')).toEqual({ state: 'queued' });
    expect(after.get('a')).toBe(s.get('a'));
  });
});

describe('ringSlicePath', () => {
  it('draws the outer arc forward and the inner arc back, with the large-arc flag past half a turn', () => {
    expect(ringSlicePath(0, 0, 1, 2, 0, Math.PI / 2)).toBe(
      `M 2 0 A 2 2 0 0 1 ${2 * Math.cos(Math.PI / 2)} 2 L ${Math.cos(Math.PI / 2)} 1 A 1 1 0 0 0 1 0 Z`,
    );
    expect(ringSlicePath(190, 190, 62, 110, 0, 4)).toMatch(/^M 300 190 A 110 110 0 1 1 .* A 62 62 0 1 0 252 190 Z$/);
  });
});
