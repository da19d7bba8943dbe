// The welcome: step 1 explains how Quorvane works, lets the user choose where it may look and
// asks for the agreement; step 2 gets the access that choice needs, offers notifications,
// opening at login and the daily update check, and starts the first look. While it shows, the
// main window's height follows its content.
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { PageApi, failureText } from '../api.js';
import { AccessList } from '../components/AccessRows.jsx';
import { FullDiskAccessPanel } from '../components/FdaPanel.jsx';
import { CheckIcon } from '../components/icons.jsx';
import { Announce, useFocusFollows } from '../components/handOver.jsx';
import { focusHeading, GuardedButton } from '../components/keys.jsx';
import { Switch } from '../components/Switch.jsx';
import { CheckRow, RiskNote, WelcomeHeading, WelcomeIntro } from '../components/WelcomeParts.jsx';
import { addressKey } from '../lib/query.js';

export const accessModes = [
  {
    mode: 'folders',
    title: 'Folder by folder',
    text: 'Authorize the folders Quorvane measures individually. Tedious, but gives you full control over what gets scanned.',
    mark: null,
  },
  {
    mode: 'full',
    title: 'Full Disk Access',
    text: 'Grant permission once and Quorvane may look in every folder of your home. You can turn this off any time in its permission window.',
    mark: 'Suggested',
  },
  {
    mode: 'basic',
    title: 'Basic mode',
    text: "Only scan folders that don't require special permissions, such as developer caches, project build outputs, toolchains, and app leftovers.",
    mark: null,
  },
];

export const modeHeadings = {
  folders: 'Choose the folders to review',
  full: 'Turn on Full Disk Access',
  basic: 'Basic mode',
};

// The main window's height after the welcome.
export const AFTER_WELCOME_HEIGHT = 640;

// The window height for a welcome whose content is `content` CSS pixels high: the toolbar and
// the body's padding around it, between 420 and 860.
export function welcomeHeight(content) {
  return Math.min(860, Math.max(420, Math.ceil(62 + content + 22)));
}

function initialMode() {
  const asked = addressKey('mode');
  return Object.prototype.hasOwnProperty.call(modeHeadings, asked ?? '') ? asked : 'full';
}

function Failure({ text }) {
  return text ? <div class="err">{text}</div> : null;
}

// The three ways Quorvane may look, one radio group: Tab stops on the chosen card only, the arrow
// keys choose the next or the previous one (round at the ends) and take the focus with them. Each
// card is named by its title and described by its text.
function ModeCards({ mode, setMode }) {
  const id = useId();
  const group = useRef(null);
  const move = (e) => {
    const step = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[e.key];
    if (e.key === ' ' || e.key === 'Enter') {
      e.preventDefault();
      return;
    }
    if (!step) return;
    e.preventDefault();
    const at = accessModes.findIndex((row) => row.mode === mode);
    const next = (at + step + accessModes.length) % accessModes.length;
    setMode(accessModes[next].mode);
    const card = group.current && group.current.querySelectorAll('[role=radio]')[next];
    if (card) card.focus();
  };
  return (
    <div class="ways" role="radiogroup" aria-label="Where Quorvane can look" ref={group}>
      {accessModes.map((row) => (
        <div
          key={row.mode}
          class={row.mode === mode ? 'card way on' : 'card way'}
          role="radio"
          aria-checked={row.mode === mode ? 'true' : 'false'}
          aria-labelledby={`${id}-${row.mode}-t`}
          aria-describedby={`${id}-${row.mode}-x`}
          tabIndex={row.mode === mode ? 0 : -1}
          onClick={() => setMode(row.mode)}
          onKeyDown={(e) => {
            if (e.key === ' ' || e.key === 'Enter') setMode(row.mode);
            move(e);
          }}
        >
          {row.mark ? <div class="rec">{row.mark}</div> : null}
          <b class="t" id={`${id}-${row.mode}-t`}>
            {row.title}
          </b>
          <div class="x" id={`${id}-${row.mode}-x`}>
            {row.text}
          </div>
        </div>
      ))}
    </div>
  );
}

function Step1({ mode, setMode, agreed, setAgreed, openPrivacy, onContinue, failure }) {
  return (
    <>
      <WelcomeHeading>Welcome to Quorvane</WelcomeHeading>
      <WelcomeIntro openPrivacy={openPrivacy} where="in the next step" />
      <ModeCards mode={mode} setMode={setMode} />
      <RiskNote />
      <div class="wnav">
        <CheckRow on={agreed} onClick={() => setAgreed(!agreed)}>
          I agree
        </CheckRow>
        <span class="txt">
          <Failure text={failure} />
        </span>
        <button type="button" class="btn pri" disabled={!agreed} onClick={onContinue}>
          Continue
        </button>
      </div>
    </>
  );
}

function AlsoRow({ title, line, failure, children }) {
  return (
    <div class="arow">
      <div>
        <div class="t">{title}</div>
        <div class="s">{line}</div>
        <Failure text={failure} />
      </div>
      {children}
    </div>
  );
}

// shownAt: a ref holding when the step appeared; a key held down or pressed again, or the second
// click of a double-click, right after it does not press "Take the first look".
function Step2({ v, refresh, mode, state, set, onBack, onStart, shownAt }) {
  const heading = mode === 'full' && v.access && v.access.full ? 'Ready for a first look' : modeHeadings[mode];
  let detail;
  if (mode === 'folders') {
    detail = (
      <>
        <p class="note">
          Press Allow to grant access to each category you want reviewed. If you skip one now you can always turn it on
          later in Settings.
        </p>
        <AccessList v={v} refresh={refresh} />
      </>
    );
  } else if (mode === 'full') {
    detail = <FullDiskAccessPanel onGranted={refresh} />;
  } else {
    detail = (
      <p class="note">
        Quorvane stays out of Desktop, Documents, Downloads, cloud folders, and other apps' data, and measures the rest
        of your home folder: developer caches, build output, toolchains, and app leftovers. You can add any of the others
        later in Settings.
      </p>
    );
  }

  // "Turn on" gives way to "On": the focus goes there.
  const also = useRef(null);
  const followNotify = useFocusFollows(state.notifications, () => also.current && also.current.querySelector('.state.ok'));
  const turnOnNotifications = () => {
    set({ notifyFailure: '' });
    PageApi.enableNotifications(true).then(
      () => set({ notifications: true }),
      (error) => set({ notifyFailure: failureText(error) }),
    );
  };
  const flipDailyCheck = () => {
    const on = state.daily;
    set({ dailyFailure: '' });
    PageApi.setSetting('auto_update', on ? '0' : '1').then(
      () => set({ daily: !on }),
      (error) => set({ dailyFailure: failureText(error) }),
    );
  };

  return (
    <>
      <h2 tabIndex={-1}>{heading}</h2>
      <div class="card detail">{detail}</div>
      <div class="k also">Also</div>
      <div class="card detail" ref={also}>
        <Announce text={state.notifications ? 'Notifications are on' : ''} />
        <AlsoRow title="Notifications" line="Let Quorvane notify you of significant drops in free space." failure={state.notifyFailure}>
          {state.notifications ? (
            <span class="state ok">
              <CheckIcon />
              On
            </span>
          ) : (
            <button type="button" class="btn sm" onClick={turnOnNotifications} {...followNotify}>
              Turn on
            </button>
          )}
        </AlsoRow>
        <AlsoRow title="Open at login" line="Start Quorvane automatically.">
          <Switch on={state.login} label="Open at login" onChange={(on) => set({ login: on })} />
        </AlsoRow>
        <AlsoRow
          title="Check for updates"
          line="Quorvane will check for updates once a day via a single anonymous call to the download server."
          failure={state.dailyFailure}
        >
          <Switch on={state.daily} label="Check for updates" onChange={flipDailyCheck} />
        </AlsoRow>
      </div>
      <div class="wnav">
        <button type="button" class="btn" onClick={onBack}>
          Back
        </button>
        <span class="txt">{state.startFailure ? <Failure text={state.startFailure} /> : 'The first look takes a couple of minutes.'}</span>
        <GuardedButton class="btn pri" disabled={state.starting} onClick={onStart} since={shownAt}>
          Take the first look
        </GuardedButton>
      </div>
    </>
  );
}

// v: the view; refresh: reads it again; openPrivacy: shows the privacy sheet; step (1 or 2)
// and setStep: held by the main window page.
export function WelcomeScreen({ v, refresh, openPrivacy, step, setStep }) {
  const [mode, setMode] = useState(initialMode);
  const [agreed, setAgreed] = useState(() => !v.noticeDue);
  const [state, setState] = useState(() => ({
    notifications: false,
    login: true,
    starting: false,
    daily: !!(v.settings && v.settings.autoUpdate),
    agreeFailure: '',
    notifyFailure: '',
    dailyFailure: '',
    startFailure: '',
  }));
  const set = (part) => setState((s) => ({ ...s, ...part }));
  const frame = useRef(null);
  const alive = useRef(true);
  const starting = useRef(false);

  useEffect(() => {
    alive.current = true;
    PageApi.notificationsOn().then(
      (on) => {
        if (alive.current) set({ notifications: !!on });
      },
      () => {},
    );
    return () => {
      alive.current = false;
    };
  }, []);

  // The window takes the welcome's height after the first drawing and after every one in which
  // the step, the mode or the agreement changed; other changes keep the height. The faces may come
  // in after the first drawing and change the text's height, so it is taken again once they have.
  // While they load (the measure lays the text out, which starts their load) the height is the
  // fallback face's: a window not yet shown, which is shown at the first height asked for and
  // placed by it, waits for the faces instead (the pages keep nothing between loads, so every new
  // web process loads them again).
  useLayoutEffect(() => {
    if (!frame.current) return undefined;
    const fit = () => {
      if (frame.current) PageApi.fitHeight(welcomeHeight(frame.current.getBoundingClientRect().height)).catch(() => {});
    };
    frame.current.getBoundingClientRect();
    if (!document.fonts || document.fonts.status !== 'loading') fit();
    let current = true;
    if (document.fonts && document.fonts.ready) {
      document.fonts.ready.then(() => {
        if (current) fit();
      });
    }
    return () => {
      current = false;
    };
  }, [step, mode, agreed]);

  // A step that follows another takes the focus on its heading: the button that moved on is gone,
  // and a second press of its key must not land on the new step's button in the same place.
  const stepShownAt = useRef(Date.now());
  const firstStep = useRef(true);
  useLayoutEffect(() => {
    stepShownAt.current = Date.now();
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    focusHeading(frame.current);
  }, [step]);

  const onContinue = () => {
    set({ agreeFailure: '' });
    PageApi.agreeNotice().then(
      () => {
        if (alive.current) setStep(2);
      },
      (error) => {
        if (alive.current) set({ agreeFailure: failureText(error) });
      },
    );
  };

  const onStart = () => {
    // One first look, however often the button is pressed before it turns disabled.
    if (starting.current) return;
    starting.current = true;
    set({ starting: true, startFailure: '' });
    PageApi.fitHeight(AFTER_WELCOME_HEIGHT)
      .catch(() => {})
      .then(() => PageApi.finishWelcome(mode, state.login))
      .then(
        () => refresh(),
        (error) => {
          starting.current = false;
          if (alive.current) set({ starting: false, startFailure: failureText(error) });
        },
      );
  };

  return (
    <div class="welcome" ref={frame}>
      {step === 2 ? (
        <Step2
          v={v}
          refresh={refresh}
          mode={mode}
          state={state}
          set={set}
          onBack={() => setStep(1)}
          onStart={onStart}
          shownAt={stepShownAt}
        />
      ) : (
        <Step1
          mode={mode}
          setMode={setMode}
          agreed={agreed}
          setAgreed={setAgreed}
          openPrivacy={openPrivacy}
          onContinue={onContinue}
          failure={state.agreeFailure}
        />
      )}
    </div>
  );
}
