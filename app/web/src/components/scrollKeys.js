// A region whose content no control leads to (a list of events, a page of text) is a Tab stop of
// its own, and while it holds the focus the keys scroll the box it lies in: the arrows by a line,
// PageUp/PageDown and Space (Shift+Space back) by a box less a line, Home/End to the ends. The
// handler does the scrolling itself rather than leaving it to the engine, which scrolls the
// document when the focus sits in a box that does not scroll itself.

export const LINE_PX = 40;

function scrolls(el) {
  if (!el || el.nodeType !== 1) return false;
  const { overflowY } = getComputedStyle(el);
  return (overflowY === 'auto' || overflowY === 'scroll') && el.scrollHeight > el.clientHeight;
}

// The element itself when it scrolls, else the nearest box around it that does; null if none.
export function scrollerOf(el) {
  for (let at = el; at && at.nodeType === 1; at = at.parentElement) {
    if (scrolls(at)) return at;
  }
  return null;
}

// Where a key moves the scroll box: the new scrollTop, or null for a key that is not ours.
export function scrollTarget(e, { top, height, full }) {
  if (e.altKey || e.metaKey) return null;
  const page = Math.max(LINE_PX, height - LINE_PX);
  const end = Math.max(0, full - height);
  let next;
  if (e.key === 'ArrowDown' && !e.ctrlKey) next = top + LINE_PX;
  else if (e.key === 'ArrowUp' && !e.ctrlKey) next = top - LINE_PX;
  else if (e.key === 'PageDown' && !e.ctrlKey) next = top + page;
  else if (e.key === 'PageUp' && !e.ctrlKey) next = top - page;
  else if (e.key === ' ' && !e.ctrlKey) next = e.shiftKey ? top - page : top + page;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = end;
  else return null;
  return Math.min(end, Math.max(0, next));
}

// Moves `box` (a box that scrolls, or null) as the key says; true when the key was ours.
function scrollByKey(e, box) {
  if (!box) return false;
  const next = scrollTarget(e, { top: box.scrollTop, height: box.clientHeight, full: box.scrollHeight });
  if (next === null) return false;
  e.preventDefault();
  box.scrollTop = next;
  return true;
}

// keydown of the region: only while the region itself holds the focus, not a control inside it.
export function scrollKeys(e) {
  if (e.target !== e.currentTarget) return;
  scrollByKey(e, scrollerOf(e.currentTarget));
}

// keydown of a dialog that is text above all (Privacy): while the dialog itself holds the focus,
// as it does when it opens, the keys scroll `region()` (its text) as if that held it.
export function dialogScrollKeys(region) {
  return (e) => {
    if (e.target !== e.currentTarget) return;
    const el = region();
    if (el) scrollByKey(e, scrollerOf(el));
  };
}

// The attributes that make an element such a region, named `label`.
export function scrollRegion(label) {
  return { role: 'region', 'aria-label': label, tabIndex: 0, onKeyDown: scrollKeys };
}
