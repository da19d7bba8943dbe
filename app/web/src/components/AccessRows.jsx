// The folder areas Quorvane may look into: one row per area with its state and the button that
// allows it, or asks again after a refusal. Answers win over the view while the list shows.
import { useEffect, useRef, useState } from 'preact/hooks';
import { PageApi, failureText } from '../api.js';
import { CheckIcon } from './icons.jsx';
import { Announce, useFocusFollows } from './handOver.jsx';
import { GuardedButton } from './keys.jsx';

// The pause before a request, so the row has shown "Waiting…" before anything else appears.
export const REQUEST_PAUSE_MS = 400;

const DENIED_TIP = "Quorvane couldn't open these folders. Ask again clears that answer and tries once more.";
const AGAIN_LINE = 'Quorvane asks again after it restarts. Until then, the plan keeps the last sizes it measured.';

// Each button is named after its folder ("Allow Documents"), its visible text stays short; when
// an answer replaces it, the focus goes to what took its place.
function AccessRow({ area, state, busyKey, failure, onAllow, onAskAgain }) {
  const busy = busyKey !== null;
  const waiting = busyKey === area.key;
  const row = useRef(null);
  const follow = useFocusFollows(`${state}${waiting ? ' waiting' : ''}`, () => {
    const right = row.current && row.current.lastElementChild;
    if (!right) return null;
    return right.matches('button, .state') ? right : right.querySelector('button');
  });
  const named = (name) => ({ 'aria-label': name, ...follow });
  let line = area.detail;
  let right;
  if (state === 'allowed') {
    right = (
      <span class="state ok">
        <CheckIcon />
        Allowed
      </span>
    );
  } else if (state === 'denied') {
    right = (
      <div class="acts">
        <span class="state no" title={DENIED_TIP}>
          Denied
        </span>
        <GuardedButton class="btn sm" disabled={busy} onClick={onAskAgain} {...named(`Ask again for ${area.label}`)}>
          {waiting ? 'Waiting…' : 'Ask again'}
        </GuardedButton>
      </div>
    );
  } else if (state === 'again') {
    line = AGAIN_LINE;
    right = (
      <GuardedButton class="btn sm" disabled={busy} onClick={onAllow} {...named(`Allow ${area.label} again`)}>
        {waiting ? 'Waiting…' : 'Allow again'}
      </GuardedButton>
    );
  } else {
    right = (
      <GuardedButton class="btn sm" disabled={busy} onClick={onAllow} {...named(`Allow ${area.label}`)}>
        {waiting ? 'Waiting…' : 'Allow'}
      </GuardedButton>
    );
  }
  return (
    <div class="arow" data-key={area.key} ref={row}>
      <div>
        <div class="t">{area.label}</div>
        <div class="s">{line}</div>
        {failure ? <div class="err">{failure}</div> : null}
      </div>
      {right}
    </div>
  );
}

const ANSWER_WORDS = { allowed: 'Allowed', denied: 'Denied', again: 'Asks again after a restart' };

// v: the view (its access.areas); refresh: reads the view again.
export function AccessList({ v, refresh }) {
  const [busyKey, setBusyKey] = useState(null);
  const [answers, setAnswers] = useState({});
  const [failures, setFailures] = useState({});
  const [said, say] = useState('');
  const alive = useRef(true);
  const pause = useRef(null);
  useEffect(
    () => () => {
      alive.current = false;
      clearTimeout(pause.current);
    },
    [],
  );

  const areas = (v && v.access && v.access.areas) || [];
  const ask = (key, call) => {
    setBusyKey(key);
    setFailures((f) => ({ ...f, [key]: null }));
    pause.current = setTimeout(() => {
      pause.current = null;
      call(key).then(
        (state) => {
          if (alive.current) {
            setAnswers((a) => ({ ...a, [key]: state }));
            setBusyKey(null);
            const area = areas.find((a) => a.key === key);
            if (area && ANSWER_WORDS[state]) say(`${area.label}: ${ANSWER_WORDS[state]}`);
          }
          refresh();
        },
        (error) => {
          if (!alive.current) return;
          setFailures((f) => ({ ...f, [key]: failureText(error) }));
          setBusyKey(null);
        },
      );
    }, REQUEST_PAUSE_MS);
  };

  return (
    <div class="alist">
      <Announce text={said} />
      {areas.map((area) => (
        <AccessRow
          key={area.key}
          area={area}
          state={Object.prototype.hasOwnProperty.call(answers, area.key) ? answers[area.key] : area.state}
          busyKey={busyKey}
          failure={failures[area.key]}
          onAllow={() => ask(area.key, PageApi.requestAccess)}
          onAskAgain={() => ask(area.key, PageApi.askAgain)}
        />
      ))}
    </div>
  );
}
