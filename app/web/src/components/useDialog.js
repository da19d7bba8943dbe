// What a sheet does as a modal dialog: it takes the focus when it opens, keeps Tab and Shift+Tab
// going round its own controls, answers Escape while it is the top one, and gives the focus back
// to what opened it when it closes. What lies beneath is made inert by the page that stacks the
// sheets (MainWindowPage), which alone knows which one is on top.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

const CANDIDATES = 'button, [href], input, select, textarea, [tabindex]';

// The controls Tab can reach inside `container`, in document order. Without layout (a test's
// document) every enabled control counts; with it, only those drawn and visible.
export function tabStops(container) {
  const laidOut = container.getClientRects().length > 0;
  return [...container.querySelectorAll(CANDIDATES)].filter((el) => {
    if (el.disabled || el.tabIndex < 0 || el.closest('[inert], [hidden]')) return false;
    if (!laidOut) return true;
    return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  });
}

// ref: the dialog's element (it gets tabIndex -1 so it can hold the focus itself). top: whether
// the dialog is the top one; only the top one takes the keys. onEscape: what Escape does there.
export function useDialog(ref, { top = true, onEscape }) {
  const now = useRef(null);
  now.current = { top, onEscape };

  // In a layout effect, so a screen reader and the keyboard are in the dialog from its first
  // drawing. What opened it is whatever held the focus then: a menu entry that opened it has
  // already handed the focus back to its menu's button by the time this runs.
  useLayoutEffect(() => {
    const dialog = ref.current;
    const opener = document.activeElement;
    if (dialog && now.current.top) dialog.focus({ preventScroll: true });
    return () => {
      if (opener && opener !== document.body && opener.isConnected && typeof opener.focus === 'function') {
        opener.focus({ preventScroll: true });
      }
    };
  }, []); // eslint-disable-line

  useEffect(() => {
    const onKey = (e) => {
      const dialog = ref.current;
      if (!dialog || !now.current.top || e.defaultPrevented) return;
      if (e.key === 'Escape') {
        if (now.current.onEscape) now.current.onEscape();
        return;
      }
      if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
      const stops = tabStops(dialog);
      e.preventDefault();
      if (stops.length === 0) {
        dialog.focus({ preventScroll: true });
        return;
      }
      const at = stops.indexOf(document.activeElement);
      let next;
      if (at < 0) next = e.shiftKey ? stops.length - 1 : 0;
      else next = (at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length;
      stops[next].focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []); // eslint-disable-line
}
