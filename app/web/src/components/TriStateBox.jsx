// The review sheet's check box with three states, and its "Select all" / "Select none" bar.
import { CheckIcon, DashIcon } from './icons.jsx';

const ARIA = { on: 'true', part: 'mixed', off: 'false' };

// label: the accessible name, the text of the box's row.
export function TriStateBox({ state, onClick, label }) {
  return (
    <button type="button" class={`cb ${state}`} role="checkbox" aria-checked={ARIA[state]} aria-label={label} onClick={onClick}>
      {state === 'on' && <CheckIcon />}
      {state === 'part' && <DashIcon />}
    </button>
  );
}

export function SelectBar({ onAll, onNone }) {
  return (
    <div class="selbar">
      <button type="button" class="link" onClick={onAll}>
        Select all
      </button>
      <button type="button" class="link" onClick={onNone}>
        Select none
      </button>
    </div>
  );
}
