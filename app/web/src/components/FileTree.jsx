// The files step's lists: a folder tree of what is deleted or moved to the Trash, and a flat
// list of what a tool removes. Choices go back to the sheet through its callbacks.
import { memo } from './memo.js';
import { countText, sumFrees, toolName, treeItems, triState } from '../lib/review.js';
import { formatSize } from '../lib/format.js';
import { TriStateBox } from './TriStateBox.jsx';
import { useProgressive } from './useProgressive.js';

function Name({ node, kindLabel }) {
  const { name, item } = node;
  const slash = name.lastIndexOf('/');
  const note = item ? kindLabel(item.kind) : countText(treeItems(node).length, 'item', 'items');
  return (
    <span class="tn">
      {item && slash !== -1 ? (
        <>
          <span class="pre">{name.slice(0, slash + 1)}</span>
          {name.slice(slash + 1)}
        </>
      ) : (
        name
      )}{' '}
      <span class="why">{note}</span>
    </span>
  );
}

// The rows of the tree in drawing order: each node at its depth, and below it, unless it is
// closed, its children one level deeper.
export function treeRows(nodes, closed) {
  const rows = [];
  const add = (node, depth) => {
    rows.push({ node, depth });
    if (!closed.has(node.key)) for (const child of node.children) add(child, depth + 1);
  };
  for (const node of nodes) add(node, 0);
  return rows;
}

// One node of the tree, with its box's state and whether it is closed worked out by the tree.
// Drawn again only when one of those changes, so a growing list leaves its earlier rows alone.
// actions: toggleItem(id), setMany(ids, on), toggleFolder(key), reveal(path).
const TreeRow = memo(function TreeRow({ node, depth, state, isClosed, actions, kindLabel }) {
  const items = treeItems(node);
  const hasChildren = node.children.length > 0;
  const ctx = { ...actions, kindLabel };
  const onBox = node.item
    ? () => ctx.toggleItem(node.item.id)
    : () =>
        ctx.setMany(
          items.map((item) => item.id),
          state !== 'on',
        );
  return (
    <div class={node.item ? 'trow' : 'trow dir'} style={{ paddingLeft: `${depth * 18}px` }} data-key={node.key}>
      {hasChildren ? (
        <button
          type="button"
          class="chev"
          aria-label={isClosed ? 'Show contents' : 'Hide contents'}
          onClick={() => ctx.toggleFolder(node.key)}
        >
          {isClosed ? '▸' : '▾'}
        </button>
      ) : (
        <span />
      )}
      <TriStateBox state={state} onClick={onBox} label={node.name} />
      <Name node={node} kindLabel={ctx.kindLabel} />
      {node.item && node.item.path ? (
        <button type="button" class="link show" onClick={() => ctx.reveal(node.item.path)}>
          Show in Folder
        </button>
      ) : (
        <span />
      )}
      <span class="sz">{formatSize(sumFrees(items))}</span>
    </div>
  );
});

// ctx: selection, closed, kindLabel and the sheet's actions.
export function FileTree({ nodes, ctx }) {
  const rows = treeRows(nodes, ctx.closed);
  const shown = useProgressive(rows.length);
  return (
    <div class="tree">
      {rows.slice(0, shown).map(({ node, depth }) => {
        const state = node.item ? (ctx.selection.has(node.item.id) ? 'on' : 'off') : triState(treeItems(node), ctx.selection);
        return (
          <TreeRow
            key={node.key}
            node={node}
            depth={depth}
            state={state}
            isClosed={ctx.closed.has(node.key)}
            actions={ctx.actions}
            kindLabel={ctx.kindLabel}
          />
        );
      })}
    </div>
  );
}

export function ToolList({ items, selection, toggleItem }) {
  return (
    <div class="tree">
      {items.map((item) => (
        <div class="trow" key={item.id} data-key={item.id}>
          <span />
          <TriStateBox state={selection.has(item.id) ? 'on' : 'off'} onClick={() => toggleItem(item.id)} label={item.label} />
          <span class="tn">
            {item.label} <span class="why">{toolName(item)} removes it</span>
          </span>
          <span />
          <span class="sz">{formatSize(item.frees)}</span>
        </div>
      ))}
    </div>
  );
}
