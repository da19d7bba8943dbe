import { cleanup, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GB, NOW, hostile, localAt, makeEvent, makeView, views } from '../testing/fixtures.js';
import { HistoryTab, chartGeometry } from './HistoryTab.jsx';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW * 1000);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const DAY = 86400;
const point = (at, free) => ({ at, free });

function draw(history, extra = {}) {
  const view = makeView({ history: { series: [], events: [], grewMonth: 0, ...history }, ...extra });
  return render(<HistoryTab v={view} />).container;
}

describe('FreeSpaceChart', () => {
  it.each([
    ['no point', []],
    ['one point', [point(NOW, 5 * GB)]],
  ])('with %s says when the line starts', (_, series) => {
    const c = draw({ series, events: [makeEvent(NOW - 60, 'first', 'First look', '')] });
    expect(c.querySelector('.chart .why').textContent).toBe('The line starts after Quorvane has watched for a day.');
    expect(c.querySelector('.chart svg')).toBeNull();
    expect(c.querySelectorAll('.feed .ev')).toHaveLength(1);
  });

  it.each([
    ['a flat line runs across the middle', [point(NOW - DAY, 50 * GB), point(NOW, 50 * GB)], '0.0,55.0 740.0,55.0'],
    ['a flat line below the margin starts the scale at 0', [point(NOW - DAY, GB), point(NOW, GB)], '0.0,73.3 740.0,73.3'],
    ['two points at the same time both lie at x = 0', [point(NOW, 10 * GB), point(NOW, 20 * GB)], '0.0,94.3 0.0,15.7'],
    [
      'a wide range takes 15 % margins',
      [point(NOW - 2 * DAY, 100 * GB), point(NOW - DAY, 150 * GB), point(NOW, 200 * GB)],
      '0.0,97.3 370.0,55.0 740.0,12.7',
    ],
  ])('%s', (_, series, points) => {
    expect(chartGeometry(series, []).pointsText).toBe(points);
    const c = draw({ series });
    expect(c.querySelector('polyline').getAttribute('points')).toBe(points);
    expect(c.querySelector('polygon').getAttribute('points')).toBe(`0,110 ${points} 740,110`);
  });

  it('marks "measured" events on the nearest point (the earlier of two), never older ones or other kinds', () => {
    const series = [point(NOW - 2 * DAY, 10 * GB), point(NOW - DAY, 20 * GB), point(NOW, 30 * GB)];
    const events = [
      makeEvent(NOW - DAY / 2, 'measured', 'Old game', 'Finished outside Quorvane', GB),
      makeEvent(NOW - DAY - 10, 'measured', 'VM', 'Finished outside Quorvane', GB),
      makeEvent(NOW - 100, 'cleared', 'Build output', 'Deleted', GB),
      makeEvent(NOW - 3 * DAY, 'measured', 'Too old', 'Before the line', GB),
    ];
    const c = draw({ series, events });
    const circles = [...c.querySelectorAll('.chart circle')];
    expect(circles.map((el) => [el.getAttribute('cx'), el.querySelector('title').textContent])).toEqual([
      ['370', 'Old game: Finished outside Quorvane'],
      ['370', 'VM: Finished outside Quorvane'],
    ]);
  });

  it('labels the axis with the first day and "Today"', () => {
    const c = draw({ series: [point(localAt(29, 10), 10 * GB), point(NOW, 20 * GB)] });
    const first = new Date(localAt(29, 10) * 1000);
    const month = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'][first.getMonth()];
    expect([...c.querySelectorAll('.chart .axis span')].map((t) => t.textContent)).toEqual([`${month} ${first.getDate()}`, 'Today']);
  });
});

describe('HistoryTab', () => {
  it('shows the three totals', () => {
    const c = render(<HistoryTab v={views.overview} />).container;
    expect([...c.querySelectorAll('.hrow .mini')].map((m) => m.textContent)).toEqual([
      'Cleared this year38.6 GB',
      'All time112 GB',
      'Grew this month17.4 GB',
    ]);
  });

  it('groups the feed by local calendar day', () => {
    const events = [
      makeEvent(localAt(0, 0, 5), 'cleared', 'A', 'Deleted', GB),
      makeEvent(localAt(1, 23, 55), 'grew', 'B', 'Grew', GB),
      makeEvent(localAt(1, 0, 10), 'dryrun', 'C', 'Would have cleared', GB),
      makeEvent(localAt(3, 12), 'first', 'D', 'First look', 0),
    ];
    const c = draw({ events });
    const days = [...c.querySelectorAll('.feed .day')].map((d) => [d.textContent, d.parentElement.querySelectorAll('.ev').length]);
    const third = new Date(localAt(3, 12) * 1000);
    expect(days).toEqual([
      ['Today', 1],
      ['Yesterday', 2],
      [`${['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'][third.getMonth()]} ${third.getDate()}`, 1],
    ]);
  });

  it.each([
    ['cleared', 5 * GB, 'OpenDomeIcon', 'var(--accent-text)', 'amt up', '+5.0 GB'],
    ['measured', 2 * GB, 'OpenDomeIcon', 'var(--accent-text)', 'amt up', '+2.0 GB'],
    ['cleared', 0, 'OpenDomeIcon', 'var(--accent-text)', 'amt up', ''],
    ['grew', 300_000_000, 'ArrowUpIcon', 'var(--sub)', 'amt', '0.3 GB'],
    ['dryrun', GB, 'DashedCircleIcon', 'var(--sub)', 'amt', '1.0 GB'],
    ['first', 0, 'EyeIcon', 'var(--sub)', 'amt', ''],
    ['renamed', 300_000_000, 'EyeIcon', 'var(--sub)', 'amt', '0.3 GB'],
    ['toString', GB, 'EyeIcon', 'var(--sub)', 'amt', '1.0 GB'],
    ['grew', -GB, 'ArrowUpIcon', 'var(--sub)', 'amt', ''],
  ])('a "%s" event of %s bytes', (kind, bytes, icon, colour, amountClass, amount) => {
    const c = draw({ events: [makeEvent(NOW - 60, kind, 'Label', 'Detail', bytes)] });
    const row = c.querySelector('.ev');
    expect(row.querySelector('.ic [data-icon]').dataset.icon).toBe(icon);
    expect(row.querySelector('.ic').style.color).toBe(colour);
    expect(row.querySelector('.amt').className).toBe(amountClass);
    expect(row.querySelector('.amt').textContent).toBe(amount);
    expect(row.querySelector('.lbl').textContent).toBe('Label');
    expect(row.querySelector('.d').textContent).toBe('Detail');
  });

  it('without events says what will show up', () => {
    const c = draw({});
    expect(c.querySelector('.feed').textContent).toBe('Nothing yet. Cleanups, growth, and dry runs show up here.');
  });

  it('shows hostile labels, details and kinds as text', () => {
    const c = render(<HistoryTab v={views.hostile} />).container;
    expect(c.querySelector('img')).toBeNull();
    expect(c.querySelector('script')).toBeNull();
    const labels = [...c.querySelectorAll('.ev .lbl')].map((l) => l.textContent);
    expect(labels).toEqual([hostile.img, hostile.quote, hostile.rtl]);
    expect(c.querySelector('.chart circle title').textContent).toBe(`${hostile.quote}: ${hostile.longPath}`);
  });
});
