// The last step of the review: each item of the cleanup as it goes, with its latest output
// line, its outcome and, for staged deletions, the space coming back.
import { memo } from './memo.js';
import { scrollRegion } from './scrollKeys.js';
import { formatSize, shortPath } from '../lib/format.js';
import { progressBarText, progressFigures, progressHeader, rowStateView, toolName } from '../lib/review.js';
import { useProgressive } from './useProgressive.js';

// Drawn again only when its own state changes.
const ResultRow = memo(function ResultRow({ item, row, onToggleOutput }) {
  const result = row?.result;
  const view = rowStateView(item, row);
  const output = result && result.output ? String(result.output) : '';
  return (
    <div class="ritem" data-id={item.id}>
      <div class="txt">
        <div class="lbl">{item.label}</div>
        <div class="p">{item.path ? shortPath(item.path) : `${toolName(item)} removes it`}</div>
        {row?.state === 'going' && row.line ? <div class="p live">{row.line}</div> : null}
        {result && !result.ok && result.reason ? <div class="why">{result.reason}</div> : null}
        {output && (
          <div class="rlinks">
            <button type="button" class="link" onClick={() => onToggleOutput(item.id)}>
              {row.show ? 'Hide output' : 'Output'}
            </button>
          </div>
        )}
      </div>
      <span class="sz">{formatSize(item.frees)}</span>
      <span class="rstate">
        {view.spin && <span class="spin" />}
        <span class={view.cls}>{view.text}</span>
      </span>
      {row?.show && output && (
        <div class="cmds rout" {...scrollRegion(`Output of ${item.label}`)}>
          {output}
        </div>
      )}
    </div>
  );
});

// doneList: ids in clearing order; states: Map of id to RowState; itemsById: the carried items.
export function CleanProgress({ doneList, states, itemsById, onToggleOutput }) {
  const figures = progressFigures(doneList, states, itemsById);
  const head = progressHeader(doneList, figures);
  // An id that is not among the carried items shows nothing.
  const ids = doneList.filter((id) => itemsById.has(id));
  const shown = useProgressive(ids.length);
  return (
    <>
      <div class="rvh">
        <b class="t" role="heading" aria-level={3} tabIndex={-1}>
          {head.title}
        </b>
        <span class="note">{head.note}</span>
      </div>
      {doneList.length === 0 ? (
        <div class="why" style={{ padding: '8px 0' }}>
          Nothing went.
        </div>
      ) : (
        ids.slice(0, shown).map((id) => <ResultRow key={id} item={itemsById.get(id)} row={states.get(id)} onToggleOutput={onToggleOutput} />)
      )}
    </>
  );
}

export function CleanProgressBar({ doneList, states, itemsById, onClose }) {
  const figures = progressFigures(doneList, states, itemsById);
  return (
    <div class="apbar">
      <span class="txt">{progressBarText(figures)}</span>
      <button type="button" class="btn pri" onClick={onClose}>
        {figures.allDone ? 'Done' : 'Close'}
      </button>
    </div>
  );
}
