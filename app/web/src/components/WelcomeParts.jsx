// The pieces the welcome and the notice share: the paragraphs on how Quorvane works, the risk
// note and a labelled check box.
import { useId } from 'preact/hooks';
import appIcon from '../assets/app-icon.png';
import { CheckIcon } from './icons.jsx';

// The first-level heading: the application's icon, then the text.
export function WelcomeHeading({ children }) {
  return (
    <h1 tabIndex={-1}>
      <img class="h1icon" src={appIcon} alt="" />
      {children}
    </h1>
  );
}

// where: where the daily update check can be switched on ("in the next step", "below").
export function WelcomeIntro({ openPrivacy, where }) {
  return (
    <>
      <p class="lead">
        Quorvane works in two ways. Like other tools that clear space on command, Quorvane can recommend cleanups that
        you manually approve for safety. We recommend starting here until you're comfortable with the recommendations
        being made. In this mode, low-risk targets like caches get cleaned up directly, and more sensitive items are
        moved to the Trash to be safe.
      </p>
      <p class="lead">
        Once you trust Quorvane's recommendations, you can set some targets to be cleaned up automatically. Quorvane
        will periodically scan these paths for new “junk” and remove them automatically. This option is only offered for
        zero- to low-risk things, like caches and node_modules folders in old projects you haven't touched in a while.
      </p>
      <p class="lead">
        <button type="button" class="link inline" onClick={openPrivacy}>
          View what Quorvane reads and keeps
        </button>{' '}
        for more details.
      </p>
      <p class="lead">
        <b>Note:</b> We update Quorvane regularly as we find new space-wasters, but we also committed to not making
        network calls for safety and privacy reasons. Please be sure to manually “Check for Updates” from the menu at the
        top right periodically to receive these updates (although nothing will break if you don't). If you aren't
        concerned about update checks, you can opt in to check automatically {where}.
      </p>
    </>
  );
}

export function RiskNote() {
  return (
    <p class="risk">
      <b>Use at your own risk.</b> Quorvane is a free tool that we (its developers) use ourselves every day. We worked
      hard to make sure it's bug-free, but this is still a tool whose purpose is to delete files from your disk. We make
      no warranty, express or implied, as to its behavior, and it's your responsibility to review and confirm that each
      item being cleaned up is safe to remove. By continuing to use Quorvane, you accept any and all responsibility for
      its operation.
    </p>
  );
}

// The box is named by the row's text.
export function CheckRow({ on, onClick, children }) {
  const textId = useId();
  const onKey = (e) => {
    if (e.key === ' ' || e.key === 'Enter') {
      e.preventDefault();
      onClick();
    }
  };
  return (
    <label class="checkrow" onClick={onClick}>
      <span
        class={on ? 'cb on' : 'cb off'}
        role="checkbox"
        aria-checked={on ? 'true' : 'false'}
        aria-labelledby={textId}
        tabIndex={0}
        onKeyDown={onKey}
      >
        {on ? <CheckIcon /> : null}
      </span>
      <span id={textId}>{children}</span>
    </label>
  );
}
