// The header of one part of a review step: its title, a note and, when given, its size.
import { formatSize } from '../../lib/format.js';

export function Header({ title, note, size, top, headRef }) {
  return (
    <div class="rvh" style={top === undefined ? undefined : { marginTop: `${top}px` }} ref={headRef}>
      {/* A heading that can hold the focus: a new step puts it here. */}
      <b class="t" role="heading" aria-level={3} tabIndex={-1}>
        {title}
      </b>
      <span class="note">{note}</span>
      {size !== undefined && <i class="total">{formatSize(size)}</i>}
    </div>
  );
}
