// Keys as WebKitGTK reports them, and the guard on buttons that cannot be undone.
import { useEffect, useRef, useState } from 'preact/hooks';

// Tab, with or without Shift: with Shift, GTK sends ISO_Left_Tab, whose key WebKitGTK reports as
// "Unidentified"; its code stays "Tab".
export const isTabKey = (e) => e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9;

// How long after a button (or its step) appears neither a key nor a click can press it: a full
// second, time to read what changed, and never less than the desktop's double-click time, so the
// second click of a slow double-click meant for the button that stood there before lands inside
// it. The shell gives that time as the style variable --qv-double-click-ms on the page's root;
// outside the shell there is none and the second holds. A time beyond DOUBLE_CLICK_MAX_MS is a
// broken setting, not a slow hand: it would lock the buttons.
export const GUARD_MS = 1000;
export const DOUBLE_CLICK_MAX_MS = 5000;

// The desktop's double-click time in ms as the shell told it, 0 when it did not.
export function doubleClickMs() {
  const ms = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--qv-double-click-ms'));
  return Number.isFinite(ms) && ms > 0 ? Math.min(ms, DOUBLE_CLICK_MAX_MS) : 0;
}

export function guardMs() {
  return Math.max(GUARD_MS, doubleClickMs());
}

// A keydown handler for a button whose press cannot be undone: a key held down (its repeats), or
// one pressed within guardMs() after `since` (a ref holding when the button appeared, in ms),
// does not press it. Otherwise the second of two quick presses meant for the button that stood
// there before would land on this one.
export function guardKeys(since) {
  return (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    if (e.repeat || Date.now() - since.current < guardMs()) e.preventDefault();
  };
}

// Puts the focus on the first heading inside `root` (an element with tabIndex -1 may hold it
// without being a Tab stop); true when one took it.
export function focusHeading(root) {
  if (!root) return false;
  const heading = root.querySelector('[data-landing], h1, h2, h3, [role=heading]');
  if (!heading) return false;
  if (!heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
  heading.focus({ preventScroll: true });
  return document.activeElement === heading;
}

// A click guard for a button whose press removes something, starts a look, grants access or
// turns on automatic cleaning: the second click of a double-click (detail above 1) and a click
// within guardMs() after the button appeared (its first drawing, or `since`, a ref holding
// when its step appeared, whichever is later) do nothing. A click from a key (detail 0) passes
// here; its key already went through guardKeys.
export function guardClick(shown, since, run) {
  return (e) => {
    const from = Math.max(shown, since ? since.current : 0);
    if (e.detail > 1 || (e.detail === 1 && Date.now() - from < guardMs())) {
      e.preventDefault();
      return;
    }
    run(e);
  };
}

// A button that cannot be undone, guarded against keys and clicks meant for what stood in its
// place before; marked data-guarded, so a robot that clicks at once knows to wait. While it waits
// it says so: aria-disabled for a screen reader, and the stylesheet draws it faded, so a person
// sees why a click did nothing. It stays a Tab stop meanwhile (a disabled button would drop the
// focus). since (optional): a ref holding when the step it belongs to appeared; the step sets it
// after the button's first drawing, so the wait is measured again after each drawing.
export function GuardedButton({ since, onClick, onKeyDown, ...rest }) {
  const shown = useRef(0);
  if (shown.current === 0) shown.current = Date.now();
  const from = () => Math.max(shown.current, since ? since.current : 0);
  const [waiting, setWaiting] = useState(true);
  const [, recheck] = useState(0);
  // Counted again once it is drawn (effects run after the frame is painted): on a busy machine
  // the first render can come well before the user sees the button, and the wait is for the eye.
  useEffect(() => {
    shown.current = Math.max(shown.current, Date.now());
    recheck((n) => n + 1);
  }, []);
  useEffect(() => {
    const left = from() + guardMs() - Date.now();
    setWaiting(left > 0);
    if (left <= 0) return undefined;
    // Measured again when the time is up: a clock that stood still meanwhile waits on.
    const timer = setTimeout(() => recheck((n) => n + 1), left);
    return () => clearTimeout(timer);
  });
  const keys = guardKeys({
    get current() {
      return from();
    },
  });
  return (
    <button
      type="button"
      data-guarded
      aria-disabled={waiting && !rest.disabled ? 'true' : undefined}
      {...rest}
      onClick={(e) => guardClick(shown.current, since, onClick)(e)}
      onKeyDown={(e) => {
        keys(e);
        if (onKeyDown) onKeyDown(e);
      }}
    />
  );
}
