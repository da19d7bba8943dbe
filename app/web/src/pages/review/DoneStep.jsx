// The last step of the review: the cleanup as it goes, drawn by CleanProgress.
import { CleanProgress, CleanProgressBar } from '../../components/CleanProgress.jsx';

// The step's scroll area and its bar. doneList: ids in clearing order; states: Map of id to
// RowState; itemsById: the carried items.
export function doneStep({ doneList, states, itemsById, onToggleOutput, onClose }) {
  return {
    body: <CleanProgress doneList={doneList} states={states} itemsById={itemsById} onToggleOutput={onToggleOutput} />,
    bar: <CleanProgressBar doneList={doneList} states={states} itemsById={itemsById} onClose={onClose} />,
  };
}
