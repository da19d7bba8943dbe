import { describe, expect, it } from 'vitest';
import {
  formatAgo,
  formatDayLabel,
  formatGbNumber,
  formatMonthDay,
  formatSize,
  replaceLabels,
  rememberHome,
  shortPath,
} from './format.js';

const local = (y, m, d, h = 12, min = 0) => Math.floor(new Date(y, m - 1, d, h, min).getTime() / 1000);

describe('formatSize', () => {
  it.each([
    [0, '0.0 GB'],
    [99_999_999, '100 MB'],
    [100_000_000, '0.1 GB'],
    [1_450_000_000, '1.5 GB'],
    [2_250_000_000, '2.3 GB'],
    [2_249_999_999, '2.2 GB'],
    [12_345_678_901, '12.3 GB'],
    [99_950_000_000, '100.0 GB'],
    [99_960_000_000, '100.0 GB'],
    [100_000_000_000, '100 GB'],
    [249_500_000_000, '250 GB'],
    [45_000_000, '45 MB'],
    [44_500_000, '45 MB'],
    [499_999, '0 MB'],
    [1, '0 MB'],
    [18446744073709551615, '18446744074 GB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('reads what is not a number as nothing', () => {
    expect(formatSize(undefined)).toBe('0.0 GB');
    expect(formatSize(Number.NaN)).toBe('0.0 GB');
  });
});

describe('formatGbNumber', () => {
  it.each([
    [0, '0.0'],
    [5_000_000, '0.0'],
    [50_000_000, '0.1'],
    [1_450_000_000, '1.5'],
    [99_960_000_000, '100.0'],
    [150_000_000_000, '150'],
    [494_384_000_000, '494'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(formatGbNumber(bytes)).toBe(text);
  });
});

describe('shortPath', () => {
  it.each([
    ['/Users/ann/Library/Caches', '~/Library/Caches'],
    ['/Users/ann', '~'],
    ['/Users', '/Users'],
    ['/Users/', '/Users/'],
    ['/Users//x', '/Users//x'],
    ['/home/ann/.cache/pip', '~/.cache/pip'],
    ['/home/ann', '~'],
    ['/home/', '/home/'],
    ['/root/.npm', '~/.npm'],
    ['/root', '~'],
    ['/rooted/x', '/rooted/x'],
    ['/opt/homebrew', '/opt/homebrew'],
    ['relative/home/ann', 'relative/home/ann'],
    ['', ''],
    [null, ''],
    [undefined, ''],
  ])('%s gives %s', (path, text) => {
    expect(shortPath(path)).toBe(text);
  });
});

describe('shortPath with the home folder the view names', () => {
  it.each([
    ['/srv/users/ann/.cache/pip', '/srv/users/ann', '~/.cache/pip'],
    ['/srv/users/ann', '/srv/users/ann', '~'],
    ['/srv/users/ann', '/srv/users/ann/', '~'],
    // Whole components only, and no guessing once the home is known.
    ['/srv/users/annex/x', '/srv/users/ann', '/srv/users/annex/x'],
    ['/home/bob/.cache', '/srv/users/ann', '/home/bob/.cache'],
    ['/root/.npm', '/home/ann', '/root/.npm'],
    // "/" or a relative text names no home: the guess stands in.
    ['/home/ann/x', '/', '~/x'],
    ['/home/ann/x', 'home/ann', '~/x'],
  ])('%s with home %s gives %s', (path, home, text) => {
    expect(shortPath(path, home)).toBe(text);
  });

  it('takes the home of the last view read when none is given', () => {
    rememberHome('/srv/users/ann');
    try {
      expect(shortPath('/srv/users/ann/Projects')).toBe('~/Projects');
      expect(shortPath('/home/ann/Projects')).toBe('/home/ann/Projects');
    } finally {
      rememberHome(null);
    }
    expect(shortPath('/home/ann/Projects')).toBe('~/Projects');
  });
});

describe('formatAgo', () => {
  const now = 1_750_000_000;
  it.each([
    [0, 'just now'],
    [89, 'just now'],
    [90, '2 min ago'],
    [149, '2 min ago'],
    [150, '3 min ago'],
    [3_599, '60 min ago'],
    [3_600, '1 hr ago'],
    [5_399, '1 hr ago'],
    [5_400, '2 hr ago'],
    [86_399, '24 hr ago'],
    [86_400, '1 days ago'],
    [129_600, '2 days ago'],
    [-500, 'just now'],
  ])('%s seconds ago read %s', (age, text) => {
    expect(formatAgo(now - age, now)).toBe(text);
  });
});

describe('formatMonthDay and formatDayLabel (local calendar)', () => {
  it.each([
    [local(2025, 3, 7, 0, 30), 'Mar 7'],
    [local(2025, 3, 7, 23, 59), 'Mar 7'],
    [local(2024, 12, 31, 23, 30), 'Dec 31'],
    [local(2025, 1, 1, 0, 0), 'Jan 1'],
  ])('%s is %s', (at, text) => {
    expect(formatMonthDay(at)).toBe(text);
  });

  it.each([
    ['00:05 today', local(2025, 6, 15, 0, 5), local(2025, 6, 15, 0, 15), 'Today'],
    ['23:55 yesterday, ten minutes earlier', local(2025, 6, 14, 23, 55), local(2025, 6, 15, 0, 5), 'Yesterday'],
    ['00:00 yesterday, nearly two days earlier', local(2025, 6, 14, 0, 0), local(2025, 6, 15, 23, 59), 'Yesterday'],
    ['two days ago', local(2025, 6, 13, 23, 59), local(2025, 6, 15, 0, 5), 'Jun 13'],
    ['yesterday across a new year', local(2024, 12, 31, 22, 0), local(2025, 1, 1, 1, 0), 'Yesterday'],
    ['yesterday across a month end', local(2025, 2, 28, 22, 0), local(2025, 3, 1, 1, 0), 'Yesterday'],
    // Days of 23 and 25 hours where the zone has summer time (Pacific/Auckland: 28 Sep and 6 Apr 2025).
    ['after a short day', local(2025, 9, 28, 0, 10), local(2025, 9, 29, 0, 30), 'Yesterday'],
    ['the short day itself', local(2025, 9, 28, 0, 10), local(2025, 9, 28, 23, 50), 'Today'],
    ['after a long day', local(2025, 4, 6, 0, 10), local(2025, 4, 7, 23, 50), 'Yesterday'],
    ['before a long day', local(2025, 4, 5, 23, 50), local(2025, 4, 7, 0, 10), 'Apr 5'],
    ['later today', local(2025, 6, 15, 23, 0), local(2025, 6, 15, 9, 0), 'Today'],
  ])('%s', (_, at, now, text) => {
    expect(formatDayLabel(at, now)).toBe(text);
  });
});

describe('replaceLabels', () => {
  it('labels every way data comes back', () => {
    expect(Object.entries(replaceLabels)).toEqual([
      ['free', 'Free'],
      ['rebuild', 'Rebuild'],
      ['download', 'Download'],
      ['gone', 'Yours alone'],
    ]);
  });
});
