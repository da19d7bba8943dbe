// The History tab: three totals, the free space over the last 30 days and the events by day.
import { ArrowUpIcon, DashedCircleIcon, EyeIcon, OpenDomeIcon } from '../components/icons.jsx';
import { formatDayLabel, formatMonthDay, formatSize } from '../lib/format.js';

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

// Where the series and its markers lie on the 740 x 110 drawing.
export function chartGeometry(series, events) {
  const t0 = series[0].at;
  const t1 = series[series.length - 1].at;
  const frees = series.map((p) => Number(p.free));
  const lo = Math.min(...frees);
  const hi = Math.max(...frees);
  const margin = Math.max((hi - lo) * 0.15, MIN_MARGIN);
  const bottom = Math.max(0, lo - margin);
  const top = hi + margin;
  const span = Math.max(1, t1 - t0);
  const xOf = (t) => ((t - t0) / span) * CHART_WIDTH;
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

export function FreeSpaceChart({ series, events }) {
  if (series.length < 2) {
    return (
      <div class="why" style={{ padding: '20px 0' }}>
        The line starts after Quorvane has watched for a day.
      </div>
    );
  }
  const { t0, pointsText, markers } = chartGeometry(series, events);
  const text = { fontFamily: 'var(--ui)', fontSize: '11px', fill: 'var(--sub)' };
  return (
    <svg viewBox="0 0 740 130" width="100%" height="130" role="img" aria-label="Free space, last 30 days">
      <polygon points={`0,${CHART_BASE} ${pointsText} ${CHART_WIDTH},${CHART_BASE}`} style={{ fill: 'var(--tint)' }} />
      <polyline points={pointsText} fill="none" stroke-width="2.4" style={{ stroke: 'var(--accent)' }} />
      {markers.map((m, i) => (
        <circle key={i} cx={m.x} cy={m.y} r="5" style={{ fill: 'var(--accent)' }}>
          <title>{m.title}</title>
        </circle>
      ))}
      <text x="0" y="126" style={text}>
        {formatMonthDay(t0)}
      </text>
      <text x="740" y="126" text-anchor="end" style={text}>
        Today
      </text>
    </svg>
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
      <div class="card feed">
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
