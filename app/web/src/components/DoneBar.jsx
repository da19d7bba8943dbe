// A sheet's bottom bar: a text that takes the free space (empty, or what went wrong) and "Done".
export function DoneBar({ onDone, children }) {
  return (
    <div class="apbar">
      <span class="txt">{children}</span>
      <button type="button" class="btn pri" onClick={onDone}>
        Done
      </button>
    </div>
  );
}
