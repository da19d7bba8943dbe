// SLOTS: stand-ins for the screens and sheets that later work builds (welcome, notice,
// settings, privacy). Each takes the inputs its real screen will take, so the main
// window page already wires them as they will be wired; each says plainly that it is a stand-in.
import appIcon from '../assets/app-icon.png';

function Slot({ name, children }) {
  return (
    <div class="slot" data-slot={name}>
      <div>{name} is not built yet.</div>
      {children}
    </div>
  );
}

function SheetSlot({ name, onClose }) {
  return (
    <>
      <div class="dim" onClick={onClose} />
      <div class="sheet" data-slot={name}>
        <div class="scroll">
          <Slot name={name} />
        </div>
        <div class="apbar">
          <button class="btn sm" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </>
  );
}

// The heading the welcome and the notice share: the application icon and the name.
function Heading({ children }) {
  return (
    <div class="welcome">
      <h1>
        <img class="h1icon" src={appIcon} alt="" />
        Quorvane
      </h1>
      {children}
    </div>
  );
}

// SLOT: the welcome (inputs v, refresh, openPrivacy, step, setStep).
export function WelcomeScreen({ step }) {
  return (
    <Heading>
      <Slot name="WelcomeScreen">
        <div>Step {step} of 2</div>
      </Slot>
    </Heading>
  );
}

// SLOT: the notice screen (inputs v, refresh, openPrivacy, onAgree).
export function NoticeScreen() {
  return (
    <Heading>
      <Slot name="NoticeScreen" />
    </Heading>
  );
}

// SLOT: the settings sheet (inputs v, onClose, refresh).
export function SettingsSheet({ onClose }) {
  return <SheetSlot name="SettingsSheet" onClose={onClose} />;
}

// SLOT: the privacy sheet (input onClose).
export function PrivacySheet({ onClose }) {
  return <SheetSlot name="PrivacySheet" onClose={onClose} />;
}
