// The Map tab's donut: sector paths and the layout of classes and their slices.

function point(x, y, r, a) {
  return `${x + r * Math.cos(a)} ${y + r * Math.sin(a)}`;
}

// The SVG path of the ring sector between two radii and two angles (radians, clockwise).
export function ringSlicePath(x, y, inner, outer, start, end) {
  const large = end - start > Math.PI ? 1 : 0;
  return (
    `M ${point(x, y, outer, start)} ` +
    `A ${outer} ${outer} 0 ${large} 1 ${point(x, y, outer, end)} ` +
    `L ${point(x, y, inner, end)} ` +
    `A ${inner} ${inner} 0 ${large} 0 ${point(x, y, inner, start)} Z`
  );
}

export const replaceColors = Object.freeze({
  free: 'var(--c-free)',
  rebuild: 'var(--c-rebuild)',
  download: 'var(--c-download)',
  gone: 'var(--c-gone)',
});

export function sliceKey(replace, slice) {
  return `${replace}:${slice.id ?? slice.label}`;
}

export const CENTRE = 190;

// The sectors of both rings, in drawing order. Each inner sector: { replace, d }; each outer:
// { replace, slice, key, d, nth } where nth counts the drawn slices of its class from 0.
export function ringSectors(classes) {
  let total = 0;
  for (const c of classes) total += Number(c.bytes) || 0;
  if (total === 0) total = 1;
  const inner = [];
  const outer = [];
  let angle = -Math.PI / 2;
  for (const c of classes) {
    const bytes = Number(c.bytes) || 0;
    const span = (bytes / total) * 2 * Math.PI;
    // A class too small to outlast its two gaps draws nothing: an arc whose end lies before its
    // start would be drawn round another centre, as a stray bulge.
    if (bytes > 0 && span > 0.012) inner.push({ replace: c.replace, d: ringSlicePath(CENTRE, CENTRE, 62, 110, angle + 0.006, angle + span - 0.006) });
    let at = angle;
    let nth = 0;
    for (const slice of c.children ?? []) {
      const share = (Number(slice.bytes) || 0) / total;
      if (share <= 0.004) continue;
      const end = at + share * 2 * Math.PI;
      outer.push({
        replace: c.replace,
        slice,
        key: sliceKey(c.replace, slice),
        d: ringSlicePath(CENTRE, CENTRE, 114, 172, at + 0.004, end - 0.004),
        nth,
      });
      nth += 1;
      at = end;
    }
    angle += span;
  }
  return { inner, outer };
}

// The eleven largest slices of all classes, each with its class; kept slices only when asked.
export function biggest(classes, showKept) {
  const all = [];
  for (const c of classes) {
    for (const slice of c.children ?? []) {
      if (!showKept && slice.lane === 'kept') continue;
      all.push({ replace: c.replace, slice, key: sliceKey(c.replace, slice) });
    }
  }
  // Array.prototype.sort is stable, so equal sizes keep the view's order.
  all.sort((a, b) => (Number(b.slice.bytes) || 0) - (Number(a.slice.bytes) || 0));
  return all.slice(0, 11);
}

const MARKS = { planned: 'planned', suggestion: 'your call', kept: 'kept', active: 'in use' };
const LANE_WORDS = { planned: 'planned', suggestion: 'your call', active: 'in use', kept: 'kept' };

export function laneMark(lane) {
  return Object.prototype.hasOwnProperty.call(MARKS, lane) ? MARKS[lane] : null;
}

export function laneWords(lane) {
  if (lane == null) return null;
  return Object.prototype.hasOwnProperty.call(LANE_WORDS, lane) ? LANE_WORDS[lane] : 'not offered';
}
