// Shown after an update until the user agrees to the terms of this version.
import { useEffect, useRef, useState } from 'preact/hooks';
import { PageApi, failureText } from '../api.js';
import { CheckRow, RiskNote, WelcomeHeading, WelcomeIntro } from '../components/WelcomeParts.jsx';

// v: the view; refresh: reads it again; openPrivacy: shows the privacy sheet; onAgree: stores
// the agreement and reads the view (a promise).
export function NoticeScreen({ v, refresh, openPrivacy, onAgree }) {
  const [agreed, setAgreed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const [checkFailure, setCheckFailure] = useState('');
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const daily = !!(v.settings && v.settings.autoUpdate);
  const flipDailyCheck = () => {
    setCheckFailure('');
    PageApi.setSetting('auto_update', daily ? '0' : '1').then(
      () => refresh(),
      (error) => {
        if (alive.current) setCheckFailure(failureText(error));
      },
    );
  };

  const onContinue = () => {
    if (busy) return;
    setBusy(true);
    setFailure('');
    // Busy stays on when this works: the screen goes away with the view that follows.
    Promise.resolve()
      .then(onAgree)
      .catch((error) => {
        if (!alive.current) return;
        setFailure(failureText(error));
        setBusy(false);
      });
  };

  return (
    <div class="welcome">
      <WelcomeHeading>Welcome to Quorvane {v.version}</WelcomeHeading>
      <WelcomeIntro openPrivacy={openPrivacy} where="below" />
      <div class="dailyrow">
        <CheckRow on={daily} onClick={flipDailyCheck}>
          Check for updates once a day
        </CheckRow>
        {checkFailure ? <div class="err">{checkFailure}</div> : null}
      </div>
      <RiskNote />
      <div class="wnav">
        <CheckRow on={agreed} onClick={() => setAgreed(!agreed)}>
          I agree
        </CheckRow>
        <span class="txt">{failure ? <div class="err">{failure}</div> : null}</span>
        <button type="button" class="btn pri" disabled={!agreed || busy} onClick={onContinue}>
          Continue
        </button>
      </div>
    </div>
  );
}
