// Keys as WebKitGTK reports them, and the guard on buttons that cannot be undone.

// Tab, with or without Shift: with Shift, GTK sends ISO_Left_Tab, whose key WebKitGTK reports as
// "Unidentified"; its code stays "Tab".
export const isTabKey = (e) => e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9;

// How long after a button appears the keys cannot press it.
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
