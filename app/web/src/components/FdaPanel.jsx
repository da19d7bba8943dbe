// Full Disk Access: the steps to turn it on in Quorvane's permission window, and a watch on the
// grant that asks every 2 s until it is on or the panel goes away.
import { useEffect, useRef, useState } from 'preact/hooks';
import { PageApi, failureText } from '../api.js';
import { CheckIcon } from './icons.jsx';
import { Announce, useFocusFollows } from './handOver.jsx';
import { GuardedButton } from './keys.jsx';

export const POLL_MS = 2_000;

// onGranted (optional): runs once, when a poll finds the grant.
export function FullDiskAccessPanel({ onGranted }) {
  const [granted, setGranted] = useState(false);
  const [showSteps, setShowSteps] = useState(false);
  const [failure, setFailure] = useState('');
  const box = useRef(null);
  // "Open Permission Window" goes when the grant arrives: the focus goes to the line that says so.
  const follow = useFocusFollows(granted, () => box.current && box.current.querySelector('.granted .t, .wfoot .state'));

  useEffect(() => {
    let over = false;
    let timer = null;
    const poll = () => {
      timer = null;
      PageApi.fullDiskAccess().then(
        (on) => {
          if (over) return;
          setFailure('');
          setGranted(!!on);
          if (on) {
            if (onGranted) onGranted();
          } else {
            timer = setTimeout(poll, POLL_MS);
          }
        },
        (error) => {
          // Shown, and asked again: the grant may still arrive.
          if (over) return;
          setFailure(failureText(error));
          timer = setTimeout(poll, POLL_MS);
        },
      );
    };
    poll();
    return () => {
      over = true;
      clearTimeout(timer);
    };
  }, [onGranted]);

  const open = () => {
    setFailure('');
    PageApi.openFullDiskAccess().catch((error) => setFailure(failureText(error)));
  };

  const said = <Announce text={granted ? 'Full Disk Access is on' : ''} />;
  if (granted && !showSteps) {
    return (
      <>
        {said}
        <div class="granted" ref={box}>
          <div class="badge">
            <CheckIcon />
          </div>
          <div class="col">
            <div class="t">
              <b>Full Disk Access is on</b>
            </div>
            <div class="s">Quorvane can measure everything, including the Trash.</div>
          </div>
          <button type="button" class="link" onClick={() => setShowSteps(true)}>
            Show the steps
          </button>
        </div>
      </>
    );
  }
  return (
    <>
      {said}
      <div class="fda" ref={box}>
        <ol class="steps">
          <li>Press Open Permission Window.</li>
          <li>Choose Allow. The same window turns it off again.</li>
          <li>Come back here.</li>
        </ol>
        <div class="wfoot">
          <span class="txt">
            {granted ? (
              <span class="state ok">
                <CheckIcon />
                Full Disk Access is on
              </span>
            ) : failure ? (
              <span class="err">{failure}</span>
            ) : (
              'Waiting for Full Disk Access…'
            )}
          </span>
          {granted ? null : (
            <GuardedButton class="btn sm" onClick={open} {...follow}>
              Open Permission Window
            </GuardedButton>
          )}
        </div>
      </div>
    </>
  );
}
