// The toolbar's status and its "Look again" button. The button is disabled while a look runs, so
// one that held the focus would drop it to the page's body, where the keys reach nothing: the
// focus goes to the status beside it, which says what the look does and, when it ends, what it
// left ("last look just now"); a polite live region says it.
import { useRef, useState } from 'preact/hooks';
import { RefreshIcon } from './icons.jsx';
import { Announce, useFocusFollows } from './handOver.jsx';

// status: the status text; scanning: a look runs; onLook: starts one.
export function LookAgain({ status, scanning, onLook }) {
  const box = useRef(null);
  const [asked, setAsked] = useState(false);
  const follow = useFocusFollows(scanning, () => box.current);
  let said = '';
  if (asked) said = scanning ? 'Looking again' : `Look finished, ${status}`;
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
          setAsked(true);
          onLook();
        }}
        {...follow}
      >
        <RefreshIcon />
      </button>
      <Announce text={said} />
    </>
  );
}
