import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell.js';
import { GB, hostile, makeGroup, makeItem, makeSection, makeView, views } from '../testing/fixtures.js';
import { OverviewTab, joinLabels } from './OverviewTab.jsx';

let fake = null;
afterEach(() => {
  cleanup();
  if (fake) fake.remove();
  fake = null;
});

function draw(view, { openSheet = vi.fn(), flash = vi.fn() } = {}) {
  const result = render(<OverviewTab v={view} openSheet={openSheet} flash={flash} />);
  const tile = (name) => result.container.querySelector(`[data-tile="${name}"]`);
  return { ...result, openSheet, flash, tile };
}

const groups = (...labels) => labels.map((label, i) => makeGroup({ kind: `k${i}`, label }));

describe('joinLabels', () => {
  it.each([
    [[], ''],
    [['Build output'], 'build output'],
    [['A', 'B'], 'a, and b'],
    [['A', 'B', 'C'], 'a, b, and c'],
  ])('%j gives %j', (labels, text) => {
    expect(joinLabels(labels)).toBe(text);
  });
});

describe('OverviewTab', () => {
  it('sums up both lanes, the dial and the three figures', () => {
    const { tile, container } = draw(views.overview);
    expect(tile('ready').querySelector('.n').textContent).toBe('7.6 GB');
    expect(tile('ready').querySelector('.d').textContent).toBe('6 items: build output, package caches, and app caches');
    expect(tile('ready').querySelector('.ask').textContent).toBe('Clean package caches automatically?');
    expect(tile('call').querySelector('.d').textContent).toBe('3 suggestions: old downloads, and docker leftovers');
    expect(tile('ready').querySelector('[data-icon]').dataset.icon).toBe('OpenDomeIcon');
    expect(tile('call').querySelector('[data-icon]').dataset.icon).toBe('DomeIcon');
    // The dial's plan is both lanes: free space after clearing them.
    expect(container.querySelector('svg.dialsvg').textContent).toContain('140 GB after the plan');
    const minis = [...container.querySelectorAll('.band .mini')].map((m) => [m.querySelector('.k').textContent, m.querySelector('.v').textContent]);
    expect(minis).toEqual([
      ['Grew today', '2.9 GB Downloads, Chromium cache'],
      ['Cleared this year', '38.6 GB'],
      ['All time', '112 GB'],
    ]);
    expect(container.querySelector('.waitbox')).toBeNull();
  });

  it('empty lanes say so and their buttons are disabled', () => {
    const { tile, container } = draw(views.overviewEmpty);
    expect(tile('ready').querySelector('.d').textContent).toBe('Nothing right now. Quorvane keeps watching.');
    expect(screen.getByText('Review and approve').disabled).toBe(true);
    expect(tile('call').querySelector('.d').textContent).toBe('No judgment calls right now.');
    expect(screen.getByText('Take a look').disabled).toBe(true);
    expect(tile('ready').querySelector('.ask')).toBeNull();
    expect(container.querySelector('.band .mini .v').textContent).toBe('0.0 GB');
  });

  it.each([
    ['one item in one group', [makeGroup({ label: 'Build output', items: [makeItem()] })], '1 item: build output'],
    ['four groups name only three', groups('A', 'B', 'C', 'D'), '4 items: a, b, and c'],
    ['two groups', groups('A', 'B'), '2 items: a, and b'],
  ])('ready line with %s', (_, readyGroups, line) => {
    const { tile } = draw(makeView({ ready: makeSection(readyGroups) }));
    expect(tile('ready').querySelector('.d').textContent).toBe(line);
  });

  it('asks about the first group that offers automatic cleaning only', () => {
    const ready = makeSection([
      makeGroup({ kind: 'a', label: 'Xcode leftovers' }),
      makeGroup({ kind: 'b', label: 'Tool Caches', askAuto: true }),
      makeGroup({ kind: 'c', label: 'App caches', askAuto: true }),
    ]);
    const { container } = draw(makeView({ ready }));
    expect([...container.querySelectorAll('.ask')].map((a) => a.textContent)).toEqual(['Clean tool caches automatically?']);
  });

  it('"Grew today" without entries shows the total alone; with three, two names', () => {
    const none = draw(makeView({ grewToday: [], grewTodayTotal: 450_000_000 }));
    expect(none.container.querySelector('.band .v').textContent).toBe('0.5 GB');
    cleanup();
    const three = draw(views.overview);
    expect(three.container.querySelector('.band .v .small').textContent).toBe(' Downloads, Chromium cache');
  });

  it('the lane buttons open the review sheet on their part', () => {
    const { openSheet } = draw(views.overview);
    fireEvent.click(screen.getByText('Review and approve'));
    fireEvent.click(screen.getByText('Take a look'));
    expect(openSheet.mock.calls).toEqual([['ready'], ['call']]);
  });

  it.each([
    [views.waitingOne, 'One cleanup is waiting to finish', ' · 1.2 GB. '],
    [views.waiting, '3 cleanups are waiting to finish', ' · 60.0 GB. '],
  ])('the waiting card words its count', (view, bold, size) => {
    const { container } = draw(view);
    expect(container.querySelector('.waitbox b').textContent).toBe(bold);
    expect(container.querySelector('.waitbox .sub').textContent).toBe(
      size + "Quorvane records each one when it's done, or Stop waiting puts them back in the plan.",
    );
  });

  it('"Stop waiting" sends every waiting id in view order, one after the other, then flashes', async () => {
    const order = [];
    let release = null;
    fake = installFakeShell({
      replies: {
        cancel_waiting: ({ id }) => {
          order.push(id);
          // The first call is slow; the second must wait for it.
          if (order.length === 1) return new Promise((resolve) => (release = resolve));
          return null;
        },
      },
    });
    const { flash } = draw(views.waiting);
    fireEvent.click(screen.getByText('Stop waiting'));
    await waitFor(() => expect(order).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 10));
    expect(order).toHaveLength(1);
    expect(flash).not.toHaveBeenCalled();
    release(null);
    await waitFor(() => expect(flash).toHaveBeenCalledWith('Back in the plan'));
    expect(order).toEqual([
      '/home/ann/.steam/steamapps/common/Old',
      '/home/ann/.steam/steamapps/common/Older',
      '/home/ann/VMs/win11',
    ]);
  });

  it('a failed "Stop waiting" call ends the pass without a toast', async () => {
    fake = installFakeShell({
      replies: {
        cancel_waiting: ({ id }) => {
          if (id.endsWith('Older')) throw new Error('database is locked');
          return null;
        },
      },
    });
    const { flash } = draw(views.waiting);
    fireEvent.click(screen.getByText('Stop waiting'));
    await waitFor(() => expect(fake.count('cancel_waiting')).toBe(2));
    await new Promise((r) => setTimeout(r, 10));
    expect(fake.count('cancel_waiting')).toBe(2);
    expect(flash).not.toHaveBeenCalled();
  });

  it('outside the shell "Stop waiting" still says the items are back', async () => {
    const { flash } = draw(views.waiting);
    fireEvent.click(screen.getByText('Stop waiting'));
    await waitFor(() => expect(flash).toHaveBeenCalledWith('Back in the plan'));
  });

  it('shows hostile labels as text', () => {
    const { container } = draw(views.hostile);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('script')).toBeNull();
    expect(container.textContent).toContain(hostile.img.toLowerCase());
    expect(container.querySelector('.ask').textContent).toBe(`Clean ${hostile.img.toLowerCase()} automatically?`);
    expect(container.querySelector('.band .v .small').textContent).toContain(hostile.script);
    expect(GB).toBe(1e9);
  });
});
