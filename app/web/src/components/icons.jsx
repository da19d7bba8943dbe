// Small inline icons, drawn in the current text colour so they take the colour around them.

function Outline({ name, size, width, children, ...rest }) {
  return (
    <svg
      viewBox={`0 0 ${size} ${size}`}
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      stroke-width={width}
      aria-hidden="true"
      data-icon={name}
      {...rest}
    >
      {children}
    </svg>
  );
}

function Filled({ name, size, children }) {
  return (
    <svg viewBox={`0 0 ${size} ${size}`} width={size} height={size} fill="currentColor" aria-hidden="true" data-icon={name}>
      {children}
    </svg>
  );
}

// The dome: a half disc resting a little below the middle, a knob on top, a platter beneath.
const DOME = 'M1.6 9.4A6.4 6.4 0 0 1 14.4 9.4Z';
const platter = <rect x="0.8" y="10.6" width="14.4" height="1.9" rx="0.95" />;

export function DomeIcon() {
  return (
    <Filled name="DomeIcon" size={16}>
      <path d={DOME} />
      <circle cx="8" cy="2.1" r="1.15" />
      {platter}
    </Filled>
  );
}

// The same dome lifted a little and tipped 24 degrees open about its lower left end.
export function OpenDomeIcon() {
  return (
    <Filled name="OpenDomeIcon" size={16}>
      <g transform="rotate(-24 1.6 8.2) translate(0 -1.2)">
        <path d={DOME} />
        <circle cx="8" cy="2.1" r="1.15" />
      </g>
      {platter}
    </Filled>
  );
}

export function CheckIcon() {
  return (
    <Outline name="CheckIcon" size={12} width={2.2} stroke-linecap="round" stroke-linejoin="round">
      <path d="M2.6 6.3L5 8.7L9.6 3.4" />
    </Outline>
  );
}

export function DashIcon() {
  return (
    <Outline name="DashIcon" size={12} width={2.2} stroke-linecap="round">
      <path d="M3 6H9" />
    </Outline>
  );
}

export function ArrowUpIcon() {
  return (
    <Outline name="ArrowUpIcon" size={16} width={1.8} stroke-linecap="round" stroke-linejoin="round">
      <path d="M8 13.5V2.8M3.9 6.9L8 2.8L12.1 6.9" />
    </Outline>
  );
}

export function EyeIcon() {
  return (
    <Outline name="EyeIcon" size={16} width={1.6} stroke-linejoin="round">
      <path d="M1.2 8C3.4 4.2 12.6 4.2 14.8 8C12.6 11.8 3.4 11.8 1.2 8Z" />
      <circle cx="8" cy="8" r="2" />
    </Outline>
  );
}

export function DashedCircleIcon() {
  return (
    <Outline name="DashedCircleIcon" size={16} width={1.6} stroke-dasharray="2 1.6">
      <circle cx="8" cy="8" r="5.6" />
    </Outline>
  );
}

export function MoreIcon() {
  return (
    <Filled name="MoreIcon" size={16}>
      <circle cx="3.4" cy="8" r="1.4" />
      <circle cx="8" cy="8" r="1.4" />
      <circle cx="12.6" cy="8" r="1.4" />
    </Filled>
  );
}

// A circle of radius 5 drawn clockwise from its right side nearly all the way round to its upper
// right, where an arrow head points on round the circle.
export function RefreshIcon() {
  return (
    <Outline name="RefreshIcon" size={16} width={1.6} stroke-linecap="round" stroke-linejoin="round">
      <path d="M13 8A5 5 0 1 1 11.83 4.79" />
      <path d="M11.6 1.8L11.83 4.79L8.9 4" />
    </Outline>
  );
}
