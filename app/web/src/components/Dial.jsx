import { arcPath, dialArcs, dialTicks, RING_RADIUS } from '../lib/dial.js';
import { formatGbNumber } from '../lib/format.js';

const TICKS = dialTicks();

function Ring({ from, to, color, extra }) {
  const d = arcPath(from, to);
  if (!d) return null;
  return (
    <path
      d={d}
      fill="none"
      stroke-width="26"
      stroke-linecap="butt"
      style={{ stroke: `var(${color})` }}
      {...extra}
    />
  );
}

// A round gauge of the disk: used space, the plan (dashed) and free space, with the free figure
// in the middle.
export function Dial({ total, free, plan, size = 300, fill = false }) {
  const arcs = dialArcs(total, free, plan);
  const freeText = formatGbNumber(free);
  const totalText = formatGbNumber(total);
  const sizing = fill ? { class: 'dialsvg' } : { width: size, height: size };
  return (
    <svg viewBox="0 0 300 300" role="img" aria-label={`${freeText} GB free of ${totalText} GB`} {...sizing}>
      <g style={{ stroke: 'var(--sub)' }} opacity="0.55">
        {TICKS.map((t, i) => (
          <line key={i} x1={t.x1} y1={t.y1} x2={t.x2} y2={t.y2} stroke-width={t.width} />
        ))}
      </g>
      <circle cx="150" cy="150" r={RING_RADIUS} fill="none" stroke-width="26" style={{ stroke: 'var(--track)' }} />
      <Ring from={arcs.used[0]} to={arcs.used[1]} color="--used" extra={{ 'data-part': 'used' }} />
      {arcs.planShown && (
        <Ring
          from={arcs.plan[0]}
          to={arcs.plan[1]}
          color="--c-free"
          extra={{ 'data-part': 'plan', 'stroke-dasharray': '3 3', opacity: '0.7' }}
        />
      )}
      <Ring from={arcs.free[0]} to={arcs.free[1]} color="--accent" extra={{ 'data-part': 'free' }} />
      <text x="150" y="140" text-anchor="middle" style={{ fontFamily: 'var(--display)', fontSize: '40px', fill: 'var(--ink)' }}>
        {freeText} GB
      </text>
      <text x="150" y="164" text-anchor="middle" style={{ fontFamily: 'var(--ui)', fontSize: '13px', fill: 'var(--sub)' }}>
        free of {totalText} GB
      </text>
      {Number(plan) > 0 && (
        <text
          x="150"
          y="190"
          text-anchor="middle"
          style={{ fontFamily: 'var(--ui)', fontSize: '12px', fontWeight: 600, fill: 'var(--accent-text)' }}
        >
          {formatGbNumber(Number(free) + Number(plan))} GB after the plan
        </text>
      )}
    </svg>
  );
}
