// What a pop-up menu does for the keyboard: it takes the focus on its first entry when it opens,
// the arrow keys move between its entries (round at the ends), and when it closes with the focus
// in it, the focus goes back to what opened it. Escape is left to the menu's owner, which knows
// what else it closes.
import { useEffect, useLayoutEffect } from 'preact/hooks';

const ENTRIES = '[role=menuitem]';

// ref: the element with role "menu". opener: a ref to the control that opened it, or null to use
// whatever held the focus when the menu opened.
export function useMenu(ref, opener = null) {
  useLayoutEffect(() => {
    const menu = ref.current;
    const before = document.activeElement;
    const first = menu.querySelector(ENTRIES);
    if (first) first.focus({ preventScroll: true });
    return () => {
      const at = document.activeElement;
      const back = opener ? opener.current : before;
      const lost = menu.contains(at) || at === document.body || at === null;
      if (lost && back && back.isConnected) back.focus({ preventScroll: true });
    };
  }, []); // eslint-disable-line

  useEffect(() => {
    const onKey = (e) => {
      if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
      const entries = [...ref.current.querySelectorAll(ENTRIES)];
      if (entries.length === 0) return;
      const at = entries.indexOf(document.activeElement);
      const step = e.key === 'ArrowDown' ? 1 : -1;
      e.preventDefault();
      const next = at < 0 ? (step > 0 ? 0 : entries.length - 1) : (at + step + entries.length) % entries.length;
      entries[next].focus();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []); // eslint-disable-line
}
