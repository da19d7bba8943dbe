// Geometry of the disk dial: a ring on a 300 x 300 grid around (150, 150), angles clockwise from
// 12 o'clock, a share s of the circle spanning s x 360 degrees.

export const CENTRE = 150;
export const RING_RADIUS = 118;

// used = (total - free) / total, at most 1; plan = plan / total, at most used; both 0 when
// total is 0.
export function dialShares(total, free, plan) {
  const t = Number(total) || 0;
  if (t <= 0) return { used: 0, plan: 0 };
  const used = Math.min(1, Math.max(0, (t - (Number(free) || 0)) / t));
  const planShare = Math.min(used, Math.max(0, (Number(plan) || 0) / t));
  return { used, plan: planShare };
}

// The three parts of the ring as [from, to] shares: the used part without the plan, the plan,
// and the free part.
export function dialArcs(total, free, plan) {
  const s = dialShares(total, free, plan);
  return {
    used: [0, s.used - s.plan],
    plan: [s.used - s.plan, s.used],
    free: [s.used, 1],
    planShown: s.plan > 0,
  };
}

const round3 = (n) => Math.round(n * 1000) / 1000;

// The point at share s of the circle of radius r.
export function pointAt(share, r) {
  const a = share * 2 * Math.PI;
  return [round3(CENTRE + r * Math.sin(a)), round3(CENTRE - r * Math.cos(a))];
}

// An SVG path along the circle of radius r from share `from` to share `to`; null when the span
// is empty. A whole turn is drawn as two half arcs, since one arc cannot end where it starts;
// so is a turn all but whole (a nearly full disk), whose ends meet once rounded.
export function arcPath(from, to, r = RING_RADIUS) {
  const span = to - from;
  if (!(span > 0)) return null;
  const [x0, y0] = pointAt(from, r);
  if (span >= 1) {
    const [x1, y1] = pointAt(from + 0.5, r);
    return `M${x0} ${y0}A${r} ${r} 0 1 1 ${x1} ${y1}A${r} ${r} 0 1 1 ${x0} ${y0}`;
  }
  const [x1, y1] = pointAt(to, r);
  if (span > 0.5 && x1 === x0 && y1 === y0) {
    const [xm, ym] = pointAt(from + span / 2, r);
    return `M${x0} ${y0}A${r} ${r} 0 0 1 ${xm} ${ym}A${r} ${r} 0 0 1 ${x1} ${y1}`;
  }
  const large = span > 0.5 ? 1 : 0;
  return `M${x0} ${y0}A${r} ${r} 0 ${large} 1 ${x1} ${y1}`;
}

// The 60 tick marks, one every 6 degrees from the top; every fifth (the first at the top) longer
// and wider.
export function dialTicks() {
  const ticks = [];
  for (let i = 0; i < 60; i++) {
    const major = i % 5 === 0;
    const share = i / 60;
    const [x1, y1] = pointAt(share, major ? 138 : 142);
    const [x2, y2] = pointAt(share, 147);
    ticks.push({ x1, y1, x2, y2, width: major ? 1.6 : 1 });
  }
  return ticks;
}
