// The toolbar's status and its "Look again" button. The button is disabled while a look runs, so
// one that held the focus would drop it to the page's body, where the keys reach nothing: the
// focus goes to the status beside it, which says what the look does and, when it ends, what it
// left ("last look just now"); a polite live region says it.
import { useRef } from 'preact/hooks';
import { RefreshIcon } from './icons.jsx';
import { Announce, useFocusFollows } from './handOver.jsx';

// status: the status text; scanning: a look runs; onLook: starts one.
export function LookAgain({ status, scanning, onLook }) {
  const box = useRef(null);
  // A press whose look has not ended yet.
  const asked = useRef(false);
  const was = useRef(scanning);
  const said = useRef('');
  const follow = useFocusFollows(scanning, () => box.current);
  // Said as the look starts and as it ends, and then left alone: the status's "ago" moves on
  // with the clock, which a live region would read out every time.
  if (was.current !== scanning) {
    was.current = scanning;
    if (asked.current) said.current = scanning ? 'Looking again' : `Look finished, ${status}`;
    if (!scanning) asked.current = false;
  }
  return (
    <>
      <span class="status" data-drag-region ref={box}>
        {status}
      </span>
      <button
        class="iconbtn"
        title="Look again"
        aria-label="Look again"
        disabled={scanning}
        onClick={() => {
          asked.current = true;
          onLook();
        }}
        {...follow}
      >
        <RefreshIcon />
      </button>
      <Announce text={said.current} />
    </>
  );
}
