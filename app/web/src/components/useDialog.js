// What a sheet does as a modal dialog: it takes the focus when it opens, keeps Tab and Shift+Tab
// going round its own controls, answers Escape while it is the top one, and gives the focus back
// to what opened it when it closes. What lies beneath is made inert by the page that stacks the
// sheets (MainWindowPage), which alone knows which one is on top.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { isTabKey } from './keys.jsx';

const CANDIDATES = 'button, [href], input, select, textarea, [tabindex]';

// Whether Tab may stop on `el`. Without layout (a test's document) every enabled control counts;
// with it, only those drawn and visible.
function isStop(el, laidOut) {
  if (!el.matches(CANDIDATES) || el.disabled || el.tabIndex < 0 || el.closest('[inert], [hidden]')) return false;
  if (!laidOut) return true;
  return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
}

const hasLayout = (container) => container.getClientRects().length > 0;

// The controls Tab can reach inside `container`, in document order.
export function tabStops(container) {
  const laidOut = hasLayout(container);
  return [...container.querySelectorAll(CANDIDATES)].filter((el) => isStop(el, laidOut));
}

// The stop after (or before) `from` inside `container`, round at the ends; from the start (or the
// end) when `from` is not inside. It walks only as far as the next stop, so a long list costs no
// more than a short one.
export function nextStop(container, from, backwards) {
  const laidOut = hasLayout(container);
  const walker = document.createTreeWalker(container, NodeFilter.SHOW_ELEMENT);
  const step = () => (backwards ? walker.previousNode() : walker.nextNode());
  const toEnd = () => {
    walker.currentNode = container;
    if (!backwards) return;
    while (walker.lastChild()) {
      // down to the last element in document order
    }
  };
  let started = false;
  if (from && from !== container && container.contains(from)) {
    walker.currentNode = from;
  } else {
    toEnd();
    started = backwards;
  }
  for (let round = 0; round < 2; round++) {
    if (started && walker.currentNode !== container && isStop(walker.currentNode, laidOut)) return walker.currentNode;
    started = false;
    for (let node = step(); node && node !== container; node = step()) {
      if (isStop(node, laidOut)) return node;
    }
    toEnd();
    started = backwards;
  }
  return null;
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
      if (!opener || opener === document.body || typeof opener.focus !== 'function') return;
      const back = () => {
        if (opener.isConnected) opener.focus({ preventScroll: true });
      };
      back();
      // The page lifts the inert from what lay under the sheet in the same drawing that removes
      // the sheet, after this runs: an opener under it takes the focus once that drawing is done.
      if (document.activeElement !== opener) queueMicrotask(back);
    };
  }, []); // eslint-disable-line

  // A control that goes away with the focus in it (a row that leaves the plan, its ⋯ button with
  // it) drops the focus to the page's body, where the keys reach nothing: the top dialog takes it
  // back after each drawing.
  useLayoutEffect(() => {
    const at = document.activeElement;
    if (ref.current && now.current.top && (!at || at === document.body)) ref.current.focus({ preventScroll: true });
  });

  useEffect(() => {
    const onKey = (e) => {
      const dialog = ref.current;
      if (!dialog || !now.current.top || e.defaultPrevented) return;
      if (e.key === 'Escape') {
        if (now.current.onEscape) now.current.onEscape();
        return;
      }
      if (!isTabKey(e) || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      const next = nextStop(dialog, document.activeElement, e.shiftKey);
      if (next) next.focus();
      else dialog.focus({ preventScroll: true });
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []); // eslint-disable-line
}
