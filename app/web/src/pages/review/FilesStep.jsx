// The second step of the review: every file that goes and how (deleted, to the Trash, or by
// its own tool), drawn by FileTree and ToolList, and the button that starts the cleanup.
import { FileTree, ToolList } from '../../components/FileTree.jsx';
import { GuardedButton } from '../../components/keys.jsx';
import { SelectBar } from '../../components/TriStateBox.jsx';
import { formatSize } from '../../lib/format.js';
import { countText, sumFrees } from '../../lib/review.js';
import { Header } from './Header.jsx';

const FILES_SECTIONS = [
  { how: 'delete', title: 'Delete', note: "caches that download again when they're needed, so they skip the Trash" },
  { how: 'trash', title: 'Move to the Trash', note: 'the space comes back when you empty the Trash' },
  { how: 'tool', title: 'Removed by its own tool', note: 'the app that made each one removes it' },
];

// The step's scroll area and its bar. lists: filesLists of the carried items; trees: the folder
// trees of the "delete" and "trash" lists; ctx: the selection, the closed folders and what the
// rows may do; starting: the cleanup is being started; shownAt: a ref holding when the step
// appeared, which keeps a held or doubled key and the second click of a double-click meant for
// "Continue with" off "Clean up".
export function filesStep({ carried, lists, trees, ctx, starting, onBack, onClean, shownAt }) {
  const { selection, setMany, toggleItem } = ctx;
  const first = lists.delete.length ? 'delete' : lists.trash.length ? 'trash' : 'tool';
  const selectAll = (on) => setMany(
    carried.map((item) => item.id),
    on,
  );
  const selectBar = <SelectBar onAll={() => selectAll(true)} onNone={() => selectAll(false)} />;
  const sendSize = formatSize(sumFrees(lists.send));
  let before = 0;
  const body = FILES_SECTIONS.map(({ how, title, note }) => {
    const list = lists[how];
    if (list.length === 0) return null;
    // The first header keeps its own spacing; later ones stand 14 px lower, or 6 px when
    // they come first after all.
    const top = how === 'delete' ? undefined : before > 0 ? 14 : 6;
    before += list.length;
    return (
      <section key={how} data-section={how}>
        <Header title={title} note={note} size={sumFrees(list)} top={top} />
        {first === how && selectBar}
        {how === 'tool' ? (
          <ToolList items={list} selection={selection} toggleItem={toggleItem} />
        ) : (
          <FileTree nodes={trees[how]} ctx={ctx} />
        )}
      </section>
    );
  });
  const bar = (
    <div class="apbar">
      <span class="txt">
        {lists.send.length > 0 ? `${countText(lists.send.length, 'item', 'items')}, ${sendSize}.` : 'Nothing selected.'}
      </span>
      <button type="button" class="btn" disabled={starting} onClick={onBack}>
        Back
      </button>
      <GuardedButton class="btn pri" disabled={starting || lists.send.length === 0} onClick={onClean} since={shownAt}>
        {starting ? 'Starting…' : `Clean up ${sendSize}`}
      </GuardedButton>
    </div>
  );
  return { body, bar };
}
