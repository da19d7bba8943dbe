// The popover under the tray icon: free space, today's growth, the plan, what waits on the user
// and the year's cleared space. Its window is fitted to its content after every drawing.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { PageApi, getView, subscribeViewChanged } from '../api.js';
import { DomeIcon, OpenDomeIcon } from '../components/icons.jsx';
import { isTabKey } from '../components/keys.jsx';
import { nextStop } from '../components/useDialog.js';
import { formatGbNumber, formatSize } from '../lib/format.js';

function Header({ open, scanning }) {
  return (
    <div class="ph">
      {open ? <OpenDomeIcon /> : <DomeIcon />}
      <span>Quorvane</span>
      {scanning && <span class="scanning">scanning…</span>}
    </div>
  );
}

function openMain(sheet) {
  PageApi.openMain(sheet).catch(() => {});
}

function Summary({ v }) {
  const total = Number(v.disk.total);
  const free = Number(v.disk.free);
  const usedShare = total > 0 ? ((total - free) / total) * 100 : 0;
  const planCount = Number(v.ready.count) + Number(v.yourCall.count);
  const planBytes = Number(v.ready.bytes) + Number(v.yourCall.bytes);
  return (
    <>
      <Header open={v.hasNew} scanning={v.scanning} />
      <div class="big">
        {formatGbNumber(v.disk.free)} GB <small>free of {formatGbNumber(v.disk.total)} GB</small>
      </div>
      <div class="pbar">
        <div style={{ width: `${Math.min(100, Math.max(0, usedShare))}%` }} />
      </div>
      <div class="k" style={{ marginTop: '12px' }}>
        Grew today
      </div>
      {v.grewToday.length === 0 ? (
        <div class="ln">
          <span class="sub">Nothing big</span>
        </div>
      ) : (
        v.grewToday.slice(0, 3).map((g, i) => (
          <div class="ln" key={i}>
            <span>{g.label}</span>
            <b>+{formatSize(g.delta)}</b>
          </div>
        ))
      )}
      <div class="plan">
        <span>
          The plan:{' '}
          <b>
            {planCount} {planCount === 1 ? 'item' : 'items'}, {formatSize(planBytes)}
          </b>
        </span>
        <button class="btn pri sm" disabled={planCount === 0} onClick={() => openMain(true)}>
          Review
        </button>
      </div>
      {v.waiting.count > 0 && (
        <div class="ln" style={{ marginTop: '8px' }}>
          <span class="sub">
            Waiting on you: {v.waiting.count}, {formatSize(v.waiting.bytes)}
          </span>
        </div>
      )}
      <div class="cleared">
        <span>Cleared this year</span>
        <b>{formatSize(v.clearedYear)}</b>
      </div>
      <div class="pf">
        <span />
        <div class="acts">
          <button class="link" onClick={() => openMain(false)}>
            Open
          </button>
          <button class="link" onClick={() => PageApi.quit().catch(() => {})}>
            Quit
          </button>
        </div>
      </div>
    </>
  );
}

export function PopoverPage() {
  const [view, setView] = useState(null);
  const wrap = useRef(null);
  const alive = useRef(true);

  const read = useCallback(() => {
    getView().then(
      (next) => {
        if (alive.current) setView(next);
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    read();
    let stop = null;
    let gone = false;
    subscribeViewChanged(read).then(
      (unsubscribe) => (gone ? unsubscribe() : (stop = unsubscribe)),
      () => {},
    );
    window.addEventListener('focus', read);
    return () => {
      gone = true;
      alive.current = false;
      if (stop) stop();
      window.removeEventListener('focus', read);
    };
  }, [read]);

  // Tab and Shift+Tab go round the popover's controls: past "Quit" the engine would otherwise
  // hand the focus to the window around the page, a stop nothing shows.
  useEffect(() => {
    const onKey = (e) => {
      if (!isTabKey(e) || e.altKey || e.ctrlKey || e.metaKey || !wrap.current) return;
      const next = nextStop(wrap.current, document.activeElement, e.shiftKey);
      if (!next) return;
      e.preventDefault();
      next.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // After every drawing, before it is painted: the window follows the content's height.
  useLayoutEffect(() => {
    const height = wrap.current ? Math.ceil(wrap.current.getBoundingClientRect().height) : 0;
    if (height !== 0) PageApi.fitHeight(height).catch(() => {});
  });

  let content;
  if (!view) {
    // Nothing is known before the view arrives (after a reload, say): no look is claimed.
    content = <Header open={false} scanning={false} />;
  } else if (!view.welcomed) {
    content = (
      <>
        <Header open={false} scanning={false} />
        <div class="big" style={{ fontSize: '24px' }}>
          Choose where it can look
        </div>
        <div class="sub" style={{ marginTop: '6px' }}>
          Quorvane hasn't looked around yet.
        </div>
        <div class="plan">
          <span />
          <button class="btn pri sm" onClick={() => openMain(false)}>
            Set up Quorvane
          </button>
        </div>
      </>
    );
  } else {
    content = <Summary v={view} />;
  }

  return (
    <div ref={wrap} class="popwrap">
      <div class="pop">{content}</div>
    </div>
  );
}
