// The review sheet's check box with three states, and its "Select all" / "Select none" bar.
import { CheckIcon, DashIcon } from './icons.jsx';

const ARIA = { on: 'true', part: 'mixed', off: 'false' };

export function TriStateBox({ state, onClick }) {
  return (
    <button type="button" class={`cb ${state}`} role="checkbox" aria-checked={ARIA[state]} onClick={onClick}>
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
