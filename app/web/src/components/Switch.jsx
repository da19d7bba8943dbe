// An on/off switch (class "sw", "on" while on): the stylesheet draws its track and the knob
// inside it. A click asks for the opposite of the state it shows; the caller decides when the
// switch moves.
export function Switch({ on, onChange, label, children }) {
  return (
    <button type="button" class={on ? 'sw on' : 'sw'} role="switch" aria-checked={on ? 'true' : 'false'} aria-label={label} onClick={() => onChange(!on)}>
      <span class="track">
        <i class="knob" />
      </span>
      {children}
    </button>
  );
}
