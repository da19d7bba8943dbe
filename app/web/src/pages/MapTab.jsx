// The Map tab: where the disk's space went, by how its data would come back. A two-ring donut
// of the classes and their slices with a legend, and a list of the biggest slices, the large
// media files or the kept items. It draws from the view alone.
import { useId, useMemo, useState } from 'preact/hooks';
import { PageApi } from '../api.js';
import { OpenDomeIcon } from '../components/icons.jsx';
import { scrollRegion } from '../components/scrollKeys.js';
import { tabKeys } from '../components/tabKeys.js';
import { formatSize, replaceLabels, shortPath } from '../lib/format.js';
import { CENTRE, biggest, laneMark, laneWords, replaceColors, ringSectors } from '../lib/ring.js';

function colorOf(replace) {
  return replaceColors[replace] ?? 'var(--sub)';
}

function fileName(path) {
  const text = String(path ?? '');
  return text.slice(text.lastIndexOf('/') + 1);
}

export function KeptRow({ id, label, bytes }) {
  return (
    <div class="r" data-id={id}>
      <span class="dot" style={{ background: 'var(--accent)' }} />
      <div class="rb">
        <b>{label}</b>
        <div class="why">{shortPath(id)}</div>
      </div>
      <div class="sz" style={{ display: 'flex', flexDirection: 'column', alignItems: 'flex-end', gap: '2px' }}>
        {formatSize(bytes)}
        <button type="button" class="link" style={{ fontSize: '11px' }} onClick={() => PageApi.keep(id, false).catch(() => {})}>
          Stop keeping
        </button>
      </div>
    </div>
  );
}

function BiggestList({ rows, hot, setHot }) {
  const top = Number(rows[0]?.slice.bytes) || 1;
  return rows.map(({ replace, slice, key }) => {
    const mark = laneMark(slice.lane);
    const width = ((Number(slice.bytes) || 0) / top) * 100;
    return (
      <div
        key={key}
        class={hot === key ? 'r hot' : 'r'}
        title={slice.id == null ? undefined : shortPath(slice.id)}
        data-key={key}
        onMouseEnter={() => setHot(key)}
        onMouseLeave={() => setHot(null)}
      >
        <span class="dot" style={{ background: colorOf(replace) }} />
        <div class="rb">
          <b>{slice.label}</b>
          {mark && <span class="mk"> {mark}</span>}
          <div class="bar">
            <div style={{ width: `${width}%`, background: colorOf(replace) }} />
          </div>
        </div>
        <span class="sz">{formatSize(slice.bytes)}</span>
      </div>
    );
  });
}

function Empty({ children }) {
  return (
    <div class="why" style={{ padding: '12px' }}>
      {children}
    </div>
  );
}

function MediaList({ media }) {
  if (media.length === 0) return <Empty>No large media files found.</Empty>;
  return media.map((entry, i) => (
    <div class="r" key={`${entry.path}:${i}`} title={shortPath(entry.path)}>
      <span class="dot" style={{ background: colorOf('gone') }} />
      <div class="rb">
        <b>{fileName(entry.path)}</b> <span class="mk">{String(entry.guess ?? '').toLowerCase()}</span>
        <div class="why">{entry.why}</div>
      </div>
      <span class="sz">{formatSize(entry.bytes)}</span>
    </div>
  ));
}

function KeptList({ kept }) {
  if (kept.length === 0) return <Empty>Nothing kept yet. Choose Keep on an item and it stays off the plan.</Empty>;
  return kept.map((item) => <KeptRow key={item.id} id={item.id} label={item.label} bytes={item.bytes} />);
}

function Donut({ classes, used, hot, setHot, setTip }) {
  const { inner, outer } = useMemo(() => ringSectors(classes), [classes]);
  const at = (e) => ({ x: e.clientX + 12, y: e.clientY + 12 });
  return (
    <svg width="370" height="370" viewBox="0 0 380 380" class="donut">
      {inner.map((s) => (
        <path key={`in:${s.replace}`} d={s.d} style={{ fill: colorOf(s.replace) }} data-ring="inner" />
      ))}
      {outer.map((s) => {
        const planned = s.slice.lane === 'planned';
        const opacity = hot != null && hot !== s.key ? 0.35 : s.nth % 2 === 0 ? 0.85 : 0.62;
        const style = { fill: colorOf(s.replace) };
        if (planned) {
          style.stroke = 'var(--accent)';
          style.strokeWidth = '2.5';
        }
        return (
          <path
            key={`out:${s.key}`}
            d={s.d}
            style={style}
            opacity={opacity}
            data-ring="outer"
            data-key={s.key}
            onMouseEnter={(e) => {
              setHot(s.key);
              setTip({ ...at(e), slice: s.slice, replace: s.replace });
            }}
            onMouseMove={(e) => setTip({ ...at(e), slice: s.slice, replace: s.replace })}
            onMouseLeave={() => {
              setHot(null);
              setTip(null);
            }}
          />
        );
      })}
      <circle cx={CENTRE} cy={CENTRE} r="58" style={{ fill: 'var(--bg)' }} />
      <text x={CENTRE} y="188" text-anchor="middle" style={{ fontFamily: 'var(--display)', fontSize: '26px', fill: 'var(--ink)' }}>
        {formatSize(used)}
      </text>
      <text x={CENTRE} y="208" text-anchor="middle" style={{ fontFamily: 'var(--ui)', fontSize: '12px', fill: 'var(--sub)' }}>
        used
      </text>
    </svg>
  );
}

export function MapTab({ v, openSheet, showKept }) {
  const [choice, setChoice] = useState('biggest');
  const ids = useId();
  const [hot, setHot] = useState(null);
  const [tip, setTip] = useState(null);
  const classes = v.map?.classes ?? [];
  const media = v.media ?? [];
  const kept = v.kept ?? [];
  const rows = useMemo(() => biggest(v.map?.classes ?? [], !!showKept), [v, showKept]);
  const readyBytes = Number(v.ready?.bytes) || 0;

  const choices = [
    ['biggest', 'Biggest'],
    ['media', `Media (${media.length})`],
    ['kept', `Kept (${kept.length})`],
  ];

  let list;
  if (choice === 'media') list = <MediaList media={media} />;
  else if (choice === 'kept') list = <KeptList kept={kept} />;
  else list = <BiggestList rows={rows} hot={hot} setHot={setHot} />;

  return (
    <div class="maptab">
      <div class="map">
        <div class="lst">
          <div class="lsthead">
            <div
              class="seg"
              role="tablist"
              aria-label="Lists"
              onKeyDown={tabKeys(
                choices.map(([key]) => key),
                choice,
                setChoice,
                (key) => `${ids}-${key}`,
              )}
            >
              {choices.map(([key, label]) => (
                <button
                  key={key}
                  id={`${ids}-${key}`}
                  type="button"
                  role="tab"
                  aria-selected={choice === key}
                  aria-controls={`${ids}-list`}
                  tabIndex={choice === key ? 0 : -1}
                  class={choice === key ? 'on' : ''}
                  onClick={() => setChoice(key)}
                >
                  {label}
                </button>
              ))}
            </div>
          </div>
          {/* Its rows hold no control: the list is a Tab stop of its own, which the keys scroll. */}
          <div class="rows" data-list={choice} id={`${ids}-list`} {...scrollRegion(choices.find(([key]) => key === choice)[1])}>
            {list}
          </div>
        </div>
        <div class="donutcol">
          <Donut classes={classes} used={v.map?.used ?? 0} hot={hot} setHot={setHot} setTip={setTip} />
          <div class="legend">
            {classes.map((c) => (
              <div key={c.replace} class="li">
                <span class="dot" style={{ background: colorOf(c.replace) }} />
                {replaceLabels[c.replace] ?? String(c.replace)} {formatSize(c.bytes)}
              </div>
            ))}
          </div>
        </div>
      </div>
      {readyBytes > 0 && (
        <div class="card mapfoot">
          <OpenDomeIcon />
          <span class="txt">
            <b>{formatSize(readyBytes)} is ready to clear.</b> Outlined on the map.
          </span>
          <button type="button" class="btn pri sm" onClick={() => openSheet()}>
            Review and approve
          </button>
        </div>
      )}
      {tip && (
        <div class="card tip" style={{ left: `${tip.x}px`, top: `${tip.y}px` }}>
          <b>{tip.slice.label}</b> · {formatSize(tip.slice.bytes)}
          <div class="why">
            {replaceLabels[tip.replace] ?? String(tip.replace)}
            {laneWords(tip.slice.lane) ? ` · ${laneWords(tip.slice.lane)}` : ''}
          </div>
        </div>
      )}
    </div>
  );
}
