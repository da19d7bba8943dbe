// When a control is replaced by what its press brought about ("Allow" by "Allowed"), the focus
// would fall to the page's body, where the keys reach nothing and a screen reader says nothing:
// it goes to what took the control's place, and a polite live region says what changed.
import { useLayoutEffect, useRef } from 'preact/hooks';

// key: what decides which control shows (a state); find(): the element that shows for the
// current key. Returns the focus and blur handlers for the controls that may be replaced. After
// a drawing in which the key changed, the focus goes to find() when one of those controls had
// it and it has fallen to the body since (the control went), or is about to (the control turned
// disabled: the engine drops the focus from it at its next drawing); once the focus moved on to
// somewhere else (a blur with somewhere to go), it is left alone.
export function useFocusFollows(key, find) {
  const held = useRef(false);
  const last = useRef(key);
  useLayoutEffect(() => {
    if (Object.is(last.current, key)) return;
    last.current = key;
    const at = document.activeElement;
    if (!held.current || (at && at !== document.body && !at.disabled)) return;
    const el = find();
    if (!el || el.disabled) return;
    if (!el.matches('button, a[href], input, [tabindex]')) el.setAttribute('tabindex', '-1');
    el.focus({ preventScroll: true });
  });
  return {
    onFocus: () => {
      held.current = true;
    },
    onBlur: (e) => {
      if (e.relatedTarget) held.current = false;
    },
  };
}

// Says `text` to a screen reader when it changes; shows nothing.
export function Announce({ text }) {
  return (
    <span class="sronly" role="status" aria-live="polite" aria-atomic="true">
      {text}
    </span>
  );
}
