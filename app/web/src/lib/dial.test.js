import { describe, expect, it } from 'vitest';
import { arcPath, dialArcs, dialShares, dialTicks, pointAt } from './dial.js';

describe('dial shares', () => {
  it.each([
    ['a plain disk', [500, 100, 50], { used: 0.8, plan: 0.1 }],
    ['no plan', [500, 100, 0], { used: 0.8, plan: 0 }],
    ['a plan larger than the used space is the used space', [500, 400, 300], { used: 0.2, plan: 0.2 }],
    ['free above total counts as nothing used', [500, 600, 10], { used: 0, plan: 0 }],
    ['a total of 0', [0, 0, 10], { used: 0, plan: 0 }],
    ['a full disk', [500, 0, 0], { used: 1, plan: 0 }],
  ])('%s', (_, [total, free, plan], shares) => {
    const s = dialShares(total, free, plan);
    expect(s.used).toBeCloseTo(shares.used, 12);
    expect(s.plan).toBeCloseTo(shares.plan, 12);
  });

  it('splits the ring into used, plan and free parts that meet', () => {
    const arcs = dialArcs(500, 100, 50);
    expect(arcs.used[0]).toBe(0);
    expect(arcs.used[1]).toBeCloseTo(0.7, 12);
    expect(arcs.plan).toEqual([arcs.used[1], arcs.free[0]]);
    expect(arcs.free[1]).toBe(1);
    expect(arcs.planShown).toBe(true);
  });

  it('draws no used ring when the plan covers all used space, and no plan part without a plan', () => {
    const covered = dialArcs(500, 400, 300);
    expect(arcPath(...covered.used)).toBeNull();
    expect(covered.planShown).toBe(true);
    expect(dialArcs(500, 100, 0).planShown).toBe(false);
  });
});

describe('dial geometry', () => {
  it.each([
    [0, [150, 32]],
    [0.25, [268, 150]],
    [0.5, [150, 268]],
    [0.75, [32, 150]],
  ])('share %s of the ring lies at %j (clockwise from the top)', (share, point) => {
    expect(pointAt(share, 118)).toEqual(point);
  });

  it.each([
    ['a quarter', 0, 0.25, 'M150 32A118 118 0 0 1 268 150'],
    ['three quarters take the long way', 0, 0.75, 'M150 32A118 118 0 1 1 32 150'],
    ['from the middle round to the top', 0.5, 1, 'M150 268A118 118 0 0 1 150 32'],
    ['an empty span', 0.4, 0.4, null],
    ['a backwards span', 0.5, 0.4, null],
  ])('%s', (_, from, to, path) => {
    expect(arcPath(from, to)).toBe(path);
  });

  it('draws a whole ring as two half arcs', () => {
    expect(arcPath(0, 1)).toBe('M150 32A118 118 0 1 1 150 268A118 118 0 1 1 150 32');
    expect(dialArcs(0, 0, 0).free).toEqual([0, 1]);
  });

  // 300 KB free of a terabyte: the used arc ends where it starts once rounded,
  // and a single arc between one point and itself is not drawn at all.
  it('draws the used ring of a nearly full disk through its middle', () => {
    const { used } = dialArcs(1_000_000_000_000, 300_000, 0);
    expect(arcPath(...used)).toBe('M150 32A118 118 0 0 1 150 268A118 118 0 0 1 150 32');
  });

  it('has 60 ticks, every fifth longer and wider, the first at the top', () => {
    const ticks = dialTicks();
    expect(ticks).toHaveLength(60);
    expect(ticks.filter((t) => t.width === 1.6)).toHaveLength(12);
    expect(ticks[0]).toEqual({ x1: 150, y1: 12, x2: 150, y2: 3, width: 1.6 });
    expect(ticks[1].width).toBe(1);
    expect(Math.hypot(ticks[1].x1 - 150, ticks[1].y1 - 150)).toBeCloseTo(142, 2);
    expect(ticks[15]).toMatchObject({ x1: 288, y1: 150, x2: 297, y2: 150 });
  });
});
