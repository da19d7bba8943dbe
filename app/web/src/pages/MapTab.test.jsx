import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell.js';
import { GB, MB, hostile, makeEmptyView, makeView, views } from '../testing/fixtures.js';
import { MapTab } from './MapTab.jsx';

let fake = null;
beforeAll(async () => {
  await import('../shell/core.js');
});
afterEach(() => {
  cleanup();
  if (fake) fake.remove();
  fake = null;
});

function draw(view, { showKept = true } = {}) {
  const openSheet = vi.fn();
  const result = render(<MapTab v={view} openSheet={openSheet} showKept={showKept} />);
  return { ...result, c: result.container, openSheet };
}

const text = (el) => (el ? el.textContent : null);
const head = (c) => [...c.querySelectorAll('.lsthead .seg button')].map((b) => (b.classList.contains('on') ? `[${b.textContent}]` : b.textContent));
const rows = (c) =>
  [...c.querySelectorAll('.lst .r')].map((r) =>
    [text(r.querySelector('b')), text(r.querySelector('.mk'))?.trim() || '-', text(r.querySelector('.sz')), r.getAttribute('title') ?? '-'].join(' | '),
  );
const outer = (c) => [...c.querySelectorAll('path[data-ring="outer"]')];
const slice = (label, bytes, lane = null, id = `/home/ann/${label}`) => ({ id, label, bytes, lane });
const classes = (...lists) =>
  ['free', 'rebuild', 'download', 'gone'].map((replace, i) => {
    const children = lists[i] ?? [];
    return { replace, label: replace, bytes: children.reduce((s, x) => s + x.bytes, 0), children };
  });

describe('the list', () => {
  it('shows the biggest slices of every class with their lane marks and bars', () => {
    const { c } = draw(views.overview);
    expect(head(c)).toEqual(['[Biggest]', 'Media (1)', 'Kept (1)']);
    expect(rows(c)).toEqual([
      'System and apps | - | 61.0 GB | -',
      'Pictures | - | 48.0 GB | ~/Pictures',
      'debian-12.iso | your call | 3.9 GB | ~/Downloads/debian-12.iso',
      'site | planned | 2.3 GB | ~/Projects/site/node_modules',
      'pip | planned | 1.9 GB | ~/.cache/pip',
      'api | planned | 1.5 GB | ~/Projects/api/target',
      'npm | planned | 0.9 GB | ~/.npm/_cacache',
      'old-game | planned | 0.6 GB | ~/Projects/old-game/build',
      'Chromium | planned | 0.4 GB | ~/.cache/chromium',
      'setup.tar.gz | your call | 0.2 GB | ~/Downloads/setup.tar.gz',
    ]);
    const bars = [...c.querySelectorAll('.lst .bar > div')].map((b) => b.style.width);
    expect(bars[0]).toBe('100%');
    expect(parseFloat(bars[1])).toBeCloseTo((48 / 61) * 100, 6);
  });

  it('keeps eleven rows, biggest first and equal sizes in view order; kept slices only when asked', () => {
    const many = Array.from({ length: 12 }, (_, i) => slice(`s${i}`, (i < 3 ? 5 : 20 - i) * GB, i === 0 ? 'kept' : i === 5 ? 'map' : 'active'));
    const view = makeView({ map: { used: 10 * GB, classes: classes([], many.slice(0, 6), many.slice(6)) } });
    const shown = rows(draw(view).c).map((r) => r.split(' | ').slice(0, 2).join(' '));
    expect(shown).toEqual(['s3 in use', 's4 in use', 's5 -', 's6 in use', 's7 in use', 's8 in use', 's9 in use', 's10 in use', 's11 in use', 's0 kept', 's1 in use']);
    cleanup();
    const without = rows(draw(view, { showKept: false }).c).map((r) => r.split(' | ')[0]);
    expect(without.slice(-2)).toEqual(['s1', 's2']);
  });

  it.each([
    ['media', 'Media (1)', ['holiday.mkv | video | 7.8 GB | ~/Videos/holiday.mkv'], 'A video file over 2 GB'],
    ['kept', 'Kept (1)', ['keepme | - | 1.2 GBStop keeping | -'], '~/Projects/keepme/node_modules'],
  ])('the %s list', (_, choice, expected, why) => {
    const { c } = draw(views.overview);
    fireEvent.click([...c.querySelectorAll('.lsthead button')].find((b) => b.textContent === choice));
    expect(head(c).find((h) => h.startsWith('['))).toBe(`[${choice}]`);
    expect(rows(c)).toEqual(expected);
    expect(text(c.querySelector('.lst .r .why'))).toBe(why);
  });

  it.each([
    ['Media (0)', 'No large media files found.'],
    ['Kept (0)', 'Nothing kept yet. Choose Keep on an item and it stays off the plan.'],
  ])('an empty %s list says so', (choice, words) => {
    const { c } = draw(makeView({ media: [], kept: [] }));
    fireEvent.click([...c.querySelectorAll('.lsthead button')].find((b) => b.textContent === choice));
    expect(text(c.querySelector('.lst .rows > .why'))).toBe(words);
  });

  it('"Stop keeping" releases the item and shows nothing itself', async () => {
    fake = installFakeShell({ view: views.overview });
    const { c } = draw(views.overview);
    fireEvent.click(c.querySelectorAll('.lsthead button')[2]);
    fireEvent.click([...c.querySelectorAll('button')].find((b) => b.textContent === 'Stop keeping'));
    await waitFor(() => expect(fake.calls).toEqual([{ cmd: 'keep', args: { id: '/home/ann/Projects/keepme/node_modules', keep: false } }]));
    expect(c.querySelectorAll('.lst .r')).toHaveLength(1);
  });
});

describe('the donut', () => {
  it('draws a sector per class and per slice above 0.4 percent, planned slices outlined', () => {
    const { c } = draw(views.overview);
    expect(c.querySelectorAll('path[data-ring="inner"]')).toHaveLength(4);
    expect(outer(c).map((p) => [p.dataset.key, p.getAttribute('opacity'), p.style.stroke || '-'])).toEqual([
      ['rebuild:/home/ann/Downloads/debian-12.iso', '0.85', '-'],
      ['rebuild:/home/ann/Projects/site/node_modules', '0.62', 'var(--accent)'],
      ['rebuild:/home/ann/Projects/api/target', '0.85', 'var(--accent)'],
      ['rebuild:/home/ann/Projects/old-game/build', '0.62', 'var(--accent)'],
      ['download:/home/ann/.cache/pip', '0.85', 'var(--accent)'],
      ['download:/home/ann/.npm/_cacache', '0.62', 'var(--accent)'],
      ['gone:System and apps', '0.85', '-'],
      ['gone:/home/ann/Pictures', '0.62', '-'],
    ]);
    expect(outer(c)[1].style.strokeWidth).toBe('2.5');
    expect([...c.querySelectorAll('svg text')].map(text)).toEqual(['371 GB', 'used']);
    expect([...c.querySelectorAll('.legend > div')].map(text)).toEqual(['Free 0.4 GB', 'Rebuild 8.5 GB', 'Download 2.8 GB', 'Yours alone 109 GB']);
  });

  it('hovering a row dims every other slice; hovering a slice marks its row and opens the tip', () => {
    const { c } = draw(views.overview);
    const row = c.querySelectorAll('.lst .r')[3];
    fireEvent.mouseEnter(row);
    expect(row.classList.contains('hot')).toBe(true);
    expect(outer(c).map((p) => p.getAttribute('opacity'))).toEqual(['0.35', '0.62', '0.35', '0.35', '0.35', '0.35', '0.35', '0.35']);
    fireEvent.mouseLeave(row);
    const sector = outer(c)[0];
    fireEvent.mouseEnter(sector, { clientX: 100, clientY: 50 });
    expect(c.querySelectorAll('.lst .r')[2].classList.contains('hot')).toBe(true);
    const tip = c.querySelector('.tip');
    expect([tip.style.left, tip.style.top]).toEqual(['112px', '62px']);
    expect(text(tip)).toBe('debian-12.iso · 3.9 GBRebuild · your call');
    fireEvent.mouseMove(sector, { clientX: 130, clientY: 70 });
    expect([c.querySelector('.tip').style.left, c.querySelector('.tip').style.top]).toEqual(['142px', '82px']);
    fireEvent.mouseLeave(sector);
    expect(c.querySelector('.tip')).toBeNull();
    expect(c.querySelector('.lst .r.hot')).toBeNull();
  });

  it.each([
    ['a slice the map only shows', 'map', 'Yours alone · not offered'],
    ['a slice without a lane', null, 'Yours alone'],
  ])('the tip of %s', (_, lane, words) => {
    const view = makeView({ map: { used: GB, classes: classes([], [], [], [slice('x', GB, lane)]) } });
    const { c } = draw(view);
    expect(rows(c)).toEqual(['x | - | 1.0 GB | ~/x']);
    fireEvent.mouseEnter(outer(c)[0], { clientX: 0, clientY: 0 });
    expect(text(c.querySelector('.tip .why'))).toBe(words);
  });

  it('with nothing measured: no sector, every class in the legend, the used size in MB', () => {
    const { c } = draw(makeEmptyView({ map: { used: 42 * MB } }));
    expect(c.querySelectorAll('svg path')).toHaveLength(0);
    expect([...c.querySelectorAll('.legend > div')].map(text)).toEqual(['Free 0.0 GB', 'Rebuild 0.0 GB', 'Download 0.0 GB', 'Yours alone 0.0 GB']);
    expect(text(c.querySelector('svg text'))).toBe('42 MB');
  });

  it.each([
    ['slices are all tiny keeps its inner sector and leaves its outer ring empty', 30 * MB, 2],
    // Narrower than its two gaps, its arc would run backwards and be drawn round another centre.
    ['sector is narrower than its gaps draws nothing at all', MB / 10, 1],
  ])('a class whose %s', (_, each, inner) => {
    const tiny = Array.from({ length: 10 }, (_, i) => slice(`t${i}`, each));
    const view = makeView({ map: { used: GB, classes: classes(tiny, [slice('big', 10 * GB)]) } });
    const { c } = draw(view);
    expect(c.querySelectorAll('path[data-ring="inner"]')).toHaveLength(inner);
    expect(outer(c).map((p) => p.dataset.key)).toEqual(['rebuild:/home/ann/big']);
  });
});

describe('the foot card and hostile text', () => {
  it('offers the review while something is ready, and only then', () => {
    const { c, openSheet } = draw(views.overview);
    expect(text(c.querySelector('.mapfoot .txt'))).toBe('7.6 GB is ready to clear. Outlined on the map.');
    expect(c.querySelector('.mapfoot [data-icon]').dataset.icon).toBe('OpenDomeIcon');
    fireEvent.click(c.querySelector('.mapfoot button'));
    expect(openSheet).toHaveBeenCalledTimes(1);
    cleanup();
    expect(draw(views.overviewEmpty).c.querySelector('.mapfoot')).toBeNull();
  });

  it('labels, paths and guesses stay text', () => {
    const view = makeView({
      map: { used: GB, classes: classes([slice(hostile.img, GB, 'planned', hostile.longPath)]) },
      media: [{ path: `/home/ann/${hostile.script}`, bytes: GB, guess: hostile.img, why: hostile.quote }],
    });
    const { c } = draw(view);
    fireEvent.mouseEnter(outer(c)[0], { clientX: 0, clientY: 0 });
    expect(text(c.querySelector('.tip b'))).toBe(hostile.img);
    fireEvent.click(c.querySelectorAll('.lsthead button')[1]);
    expect(text(c.querySelector('.lst .r b'))).toBe(hostile.script.slice(hostile.script.lastIndexOf('/') + 1));
    expect(c.querySelector('img, script')).toBeNull();
  });
});
