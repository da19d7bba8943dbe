// The History tab: three totals, the free space over the last 30 days and the events by day.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ArrowUpIcon, DashedCircleIcon, EyeIcon, OpenDomeIcon } from '../components/icons.jsx';
import { formatDayLabel, formatMonthDay, formatSize } from '../lib/format.js';
import { scrollRegion } from '../components/scrollKeys.js';

// The drawing's width where nothing can be measured (no layout); on screen it is the card's.
const CHART_WIDTH = 740;
const CHART_BASE = 110;
const MIN_MARGIN = 2_000_000_000;

export const eventIcons = {
  cleared: { Icon: OpenDomeIcon, highlighted: true, sign: '+' },
  measured: { Icon: OpenDomeIcon, highlighted: true, sign: '+' },
  grew: { Icon: ArrowUpIcon, highlighted: false, sign: '' },
  dryrun: { Icon: DashedCircleIcon, highlighted: false, sign: '' },
  first: { Icon: EyeIcon, highlighted: false, sign: '' },
};
const otherKind = { Icon: EyeIcon, highlighted: false, sign: '' };

export function iconFor(kind) {
  return Object.prototype.hasOwnProperty.call(eventIcons, kind) ? eventIcons[kind] : otherKind;
}

// Where the series and its markers lie on the drawing, `width` x 110.
export function chartGeometry(series, events, width = CHART_WIDTH) {
  const t0 = series[0].at;
  const t1 = series[series.length - 1].at;
  const frees = series.map((p) => Number(p.free));
  const lo = Math.min(...frees);
  const hi = Math.max(...frees);
  const margin = Math.max((hi - lo) * 0.15, MIN_MARGIN);
  const bottom = Math.max(0, lo - margin);
  const top = hi + margin;
  const span = Math.max(1, t1 - t0);
  const xOf = (t) => ((t - t0) / span) * width;
  const yOf = (f) => CHART_BASE - ((f - bottom) / (top - bottom)) * CHART_BASE;
  const points = series.map((p) => [xOf(p.at), yOf(Number(p.free))]);
  const pointsText = points.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(' ');
  const markers = [];
  for (const event of events) {
    if (event.kind !== 'measured' || event.at < t0) continue;
    // The point nearest in time; of two equally near, the earlier one.
    let best = 0;
    for (let i = 1; i < series.length; i++) {
      if (Math.abs(series[i].at - event.at) < Math.abs(series[best].at - event.at)) best = i;
    }
    markers.push({ x: points[best][0], y: points[best][1], title: `${event.label}: ${event.detail}` });
  }
  return { t0, pointsText, markers };
}

// The width of an element's content box, followed as the window is resized.
function useWidth(ref, fallback) {
  const [width, setWidth] = useState(fallback);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const measure = () => {
      const w = Math.round(el.getBoundingClientRect().width);
      if (w > 0) setWidth(w);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, []); // eslint-disable-line
  return width;
}

// The drawing is as wide as its card, one unit a pixel, so the line spans the card at any window
// size; the axis labels are page text under it, set like every other text.
export function FreeSpaceChart({ series, events }) {
  if (series.length < 2) {
    return (
      <div class="why" style={{ padding: '20px 0' }}>
        The line starts after Quorvane has watched for a day.
      </div>
    );
  }
  return <Plot series={series} events={events} />;
}

function Plot({ series, events }) {
  const box = useRef(null);
  const width = useWidth(box, CHART_WIDTH);
  const { t0, pointsText, markers } = chartGeometry(series, events, width);
  return (
    <div class="plot" ref={box}>
      <svg viewBox={`0 0 ${width} ${CHART_BASE}`} width="100%" height={CHART_BASE} role="img" aria-label="Free space, last 30 days">
        <polygon points={`0,${CHART_BASE} ${pointsText} ${width},${CHART_BASE}`} style={{ fill: 'var(--tint)' }} />
        <polyline points={pointsText} fill="none" stroke-width="2.4" style={{ stroke: 'var(--accent)' }} />
        {markers.map((m, i) => (
          <circle key={i} cx={m.x} cy={m.y} r="5" style={{ fill: 'var(--accent)' }}>
            <title>{m.title}</title>
          </circle>
        ))}
      </svg>
      <div class="axis">
        <span>{formatMonthDay(t0)}</span>
        <span>Today</span>
      </div>
    </div>
  );
}

// Events (newest first) grouped under their day labels; an event joins the group before it when
// their labels match.
export function groupByDay(events) {
  const groups = [];
  for (const event of events) {
    const label = formatDayLabel(event.at);
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.events.push(event);
    else groups.push({ label, events: [event] });
  }
  return groups;
}

function EventRow({ event }) {
  const { Icon, highlighted, sign } = iconFor(event.kind);
  const bytes = Number(event.bytes);
  return (
    <div class="ev">
      <div class="ic" style={{ color: highlighted ? 'var(--accent-text)' : 'var(--sub)' }}>
        <Icon />
      </div>
      <div>
        <div class="lbl">{event.label}</div>
        <div class="d">{event.detail}</div>
      </div>
      <div class={highlighted ? 'amt up' : 'amt'}>{bytes > 0 ? sign + formatSize(bytes) : ''}</div>
    </div>
  );
}

function Mini({ label, value }) {
  return (
    <div class="card mini">
      <div class="k">{label}</div>
      <div class="v">{formatSize(value)}</div>
    </div>
  );
}

export function HistoryTab({ v }) {
  const { series, events, grewMonth } = v.history;
  const days = groupByDay(events);
  return (
    <div class="history">
      <div class="hrow">
        <Mini label="Cleared this year" value={v.clearedYear} />
        <Mini label="All time" value={v.clearedAll} />
        <Mini label="Grew this month" value={grewMonth} />
      </div>
      <div class="card chart">
        <div class="k">Free space, last 30 days</div>
        <FreeSpaceChart series={series} events={events} />
      </div>
      {/* The events hold no control: the list is a Tab stop of its own, so the keys reach its
          oldest entries. */}
      <div class="card feed" {...scrollRegion('Events')}>
        {days.length === 0 ? (
          <div class="empty">Nothing yet. Cleanups, growth, and dry runs show up here.</div>
        ) : (
          days.map((day, d) => (
            <div key={d}>
              <div class="day">{day.label}</div>
              {day.events.map((event, i) => (
                <EventRow key={i} event={event} />
              ))}
            </div>
          ))
        )}
      </div>
    </div>
  );
}
