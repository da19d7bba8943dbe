// Keys as WebKitGTK reports them, and the guard on buttons that cannot be undone.
import { useRef } from 'preact/hooks';

// Tab, with or without Shift: with Shift, GTK sends ISO_Left_Tab, whose key WebKitGTK reports as
// "Unidentified"; its code stays "Tab".
export const isTabKey = (e) => e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9;

// How long after a button appears neither a key nor a click can press it. Longer than GTK's
// default double-click time (400 ms): the second click of a double-click meant for the button
// that stood there before lands inside it. A desktop that sets a longer double-click time still
// has its second clicks counted as such (detail 2), which the click guard refuses too.
export const KEY_GUARD_MS = 600;

// A keydown handler for a button whose press cannot be undone: a key held down (its repeats), or
// one pressed within KEY_GUARD_MS after `since` (a ref holding when the button appeared, in ms),
// does not press it. Otherwise the second of two quick presses meant for the button that stood
// there before would land on this one.
export function guardKeys(since) {
  return (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    if (e.repeat || Date.now() - since.current < KEY_GUARD_MS) e.preventDefault();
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
// within KEY_GUARD_MS after the button appeared (its first drawing, or `since`, a ref holding
// when its step appeared, whichever is later) do nothing. A click from a key (detail 0) passes
// here; its key already went through guardKeys.
export function guardClick(shown, since, run) {
  return (e) => {
    const from = Math.max(shown, since ? since.current : 0);
    if (e.detail > 1 || (e.detail === 1 && Date.now() - from < KEY_GUARD_MS)) {
      e.preventDefault();
      return;
    }
    run(e);
  };
}

// A button that cannot be undone, guarded against keys and clicks meant for what stood in its
// place before; marked data-guarded, so a robot that clicks at once knows to wait. since
// (optional): a ref holding when the step it belongs to appeared.
export function GuardedButton({ since, onClick, onKeyDown, ...rest }) {
  const shown = useRef(0);
  if (shown.current === 0) shown.current = Date.now();
  const keys = guardKeys({
    get current() {
      return Math.max(shown.current, since ? since.current : 0);
    },
  });
  return (
    <button
      type="button"
      data-guarded
      {...rest}
      onClick={guardClick(shown.current, since, onClick)}
      onKeyDown={(e) => {
        keys(e);
        if (onKeyDown) onKeyDown(e);
      }}
    />
  );
}
