// What a pop-up menu does for the keyboard: it takes the focus on its first entry when it opens,
// the arrow keys move between its entries (round at the ends), Home and End to the first and the
// last, Tab, Shift+Tab and Escape close it,
// and when it closes with the focus in it, the focus goes back to what opened it. While it is open
// those keys are its own: nothing behind it sees them.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { isTabKey } from './keys.jsx';

const ENTRIES = '[role=menuitem]';
let openers = 0;

// ref: the element with role "menu". opener: a ref to the control that opened it, or null to use
// whatever held the focus when the menu opened. onClose: closes the menu.
export function useMenu(ref, opener = null, onClose = null) {
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const menu = ref.current;
    const before = document.activeElement;
    // Named after the button that opened it.
    const by = opener ? opener.current : before;
    if (by && by !== document.body && by.nodeType === 1) {
      if (!by.id) by.id = `qv-opener-${++openers}`;
      menu.setAttribute('aria-labelledby', by.id);
    }
    const first = menu.querySelector(ENTRIES);
    if (first) first.focus({ preventScroll: true });
    return () => {
      const at = document.activeElement;
      const back = opener ? opener.current : before;
      const lost = menu.contains(at) || at === document.body || at === null;
      if (lost && back && back.isConnected) back.focus({ preventScroll: true });
    };
  }, []); // eslint-disable-line

  // Listening from the same moment the menu takes the focus: a key pressed right after it opens
  // (before a later effect would run, on a busy machine) is the menu's, not the page's.
  useLayoutEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape' || isTabKey(e)) {
        if (e.altKey || e.ctrlKey || e.metaKey) return;
        // Before every other listener (this one sits on the window, capturing): a sheet beneath
        // neither closes on this Escape nor moves its focus on this Tab.
        e.preventDefault();
        e.stopPropagation();
        if (close.current) close.current();
        return;
      }
      if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) return;
      const entries = [...ref.current.querySelectorAll(ENTRIES)].filter((entry) => !entry.disabled);
      if (entries.length === 0) return;
      e.preventDefault();
      const last = entries.length - 1;
      if (e.key === 'Home' || e.key === 'End') {
        entries[e.key === 'Home' ? 0 : last].focus();
        return;
      }
      const at = entries.indexOf(document.activeElement);
      const step = e.key === 'ArrowDown' ? 1 : -1;
      const next = at < 0 ? (step > 0 ? 0 : last) : (at + step + entries.length) % entries.length;
      entries[next].focus();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []); // eslint-disable-line
}
