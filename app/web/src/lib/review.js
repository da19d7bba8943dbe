// The review sheet's arithmetic, apart from any drawing: which items go where, the folder tree
// of the files step, the order and the figures of a running cleanup.
import { formatSize, shortPath } from './format.js';

// The program that removes an item handed to a tool, by the start of its command line.
export function toolName(item) {
  const command = String(item.command ?? '');
  if (command.startsWith('xcrun')) return 'Xcode';
  if (command.startsWith('docker')) return 'Docker';
  if (command.startsWith('podman')) return 'Podman';
  return 'Steam';
}

export function sumFrees(items) {
  let sum = 0;
  for (const item of items) sum += Number(item.frees) || 0;
  return sum;
}

export function countText(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// "on", "part" or "off": how many of the items are chosen. An empty list is "off".
export function triState(items, selection) {
  let chosen = 0;
  for (const item of items) if (selection.has(item.id)) chosen += 1;
  if (chosen === 0) return 'off';
  return chosen === items.length ? 'on' : 'part';
}

// The items of both lanes, ready first, each in group and item order.
export function allItems(view) {
  const out = [];
  for (const section of [view.ready, view.yourCall]) {
    for (const group of section?.groups ?? []) for (const item of group.items) out.push(item);
  }
  return out;
}

export function readyIds(view) {
  const ids = new Set();
  for (const group of view.ready?.groups ?? []) for (const item of group.items) ids.add(item.id);
  return ids;
}

export function kindLabels(view) {
  const labels = new Map();
  for (const section of [view.ready, view.yourCall]) {
    for (const group of section?.groups ?? []) labels.set(group.kind, group.label);
  }
  return labels;
}

// The kinds of "Ready to clear" of which nothing was carried to the files step. "Your call"
// kinds are never declined, and what is unchosen in the files step declines nothing.
export function declinedKinds(view, carried) {
  const carriedIds = new Set(carried.map((item) => item.id));
  return (view.ready?.groups ?? [])
    .filter((group) => !group.items.some((item) => carriedIds.has(item.id)))
    .map((group) => group.kind);
}

// The carried items split by how they go, and what "Clean up" sends.
export function filesLists(carried, selection) {
  const lists = { delete: [], trash: [], tool: [], send: [] };
  for (const item of carried) {
    if (item.how === 'delete' || item.how === 'trash' || item.how === 'tool') lists[item.how].push(item);
    if (item.how !== 'none' && selection.has(item.id)) lists.send.push(item);
  }
  return lists;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

// Every item of a node and below it: its own first, then each child's in child order.
// Remembered on the node, since rows ask for it again on every redraw.
export function treeItems(node) {
  if (node.all) return node.all;
  const out = [];
  const walk = (n) => {
    if (n.item) out.push(n.item);
    for (const child of n.children) walk(child);
  };
  walk(node);
  node.all = out;
  return out;
}

function collapse(node) {
  let n = node;
  while (!n.item && n.children.length === 1) {
    const child = n.children[0];
    n = { name: `${n.name}/${child.name}`, key: child.key, children: child.children, item: child.item, index: child.index };
  }
  const children = n.children.map(collapse);
  children.sort((a, b) => collator.compare(a.name, b.name));
  return { name: n.name, key: n.key, children, item: n.item };
}

// The folder tree of a list of items, by their paths written with "~". Chains of folders that
// hold one thing each become one row ("~/a/b"); below the top, rows are sorted by name.
export function buildPathTree(items) {
  const root = { name: '', key: '', children: [], index: new Map() };
  for (const item of items) {
    let node = root;
    // An item without a path still gets a row of its own, named by its id.
    const segments = item.path ? shortPath(item.path).split('/').filter((s) => s !== '') : [String(item.id)];
    for (const segment of segments) {
      const key = `${node.key}/${segment}`;
      let child = node.index.get(key);
      if (!child) {
        child = { name: segment, key, children: [], index: new Map() };
        node.children.push(child);
        node.index.set(key, child);
      }
      node = child;
    }
    if (node !== root) node.item = item;
  }
  return root.children.map(collapse);
}

function depth(item) {
  return item.path ? String(item.path).split('/').length : 1;
}

// The order the cleanup worker takes items in: tools last, and within each part deeper paths
// first; ties keep their order.
export function cleanOrder(items) {
  const indexed = items.map((item, i) => ({ item, i }));
  indexed.sort((a, b) => {
    const ta = a.item.how === 'tool' ? 1 : 0;
    const tb = b.item.how === 'tool' ? 1 : 0;
    if (ta !== tb) return ta - tb;
    const d = depth(b.item) - depth(a.item);
    return d !== 0 ? d : a.i - b.i;
  });
  return indexed.map((x) => x.item);
}

// What the cleanup events do to the row states (a Map of id to RowState); each returns a new
// Map, or the same one when nothing changes.
function update(states, id, fields) {
  const next = new Map(states);
  next.set(id, { ...(states.get(id) ?? { state: 'queued' }), ...fields });
  return next;
}

export const cleanEvents = {
  // A start never takes back a result: read from the shell's record, the result may come first.
  start: (states, id) => (states.get(id)?.state === 'done' ? states : update(states, id, { state: 'going' })),
  line: (states, id, line) => update(states, id, { line }),
  done: (states, outcome) => update(states, outcome.id, { state: 'done', result: outcome }),
  freed(states, id, freed, done) {
    const row = states.get(id);
    if (!row || !row.result) return states;
    if (!done) return update(states, id, { freedNow: freed });
    return update(states, id, { freedNow: freed, result: { ...row.result, freed, freeing: false } });
  },
};

// How far a row has come: waiting, going, freeing, finished.
function reach(row) {
  if (!row || row.state === 'queued') return 0;
  if (row.state === 'going' || !row.result) return 1;
  return row.result.freeing ? 2 : 3;
}

// The row states of a cleanup read back from the shell's record ({ids, rows}), with what the
// events made meanwhile: each id keeps the further of the two, as the record and the events may
// cross on their way. Ids outside the record are dropped.
export function statesWithRecord(states, record) {
  const next = new Map();
  for (const id of record.ids) {
    const noted = record.rows && typeof record.rows[id] === 'object' ? record.rows[id] : { state: 'queued' };
    const heard = states.get(id);
    if (!heard || reach(noted) > reach(heard)) next.set(id, { ...noted });
    else if (reach(heard) > reach(noted)) next.set(id, heard);
    else {
      const row = { ...noted, ...heard };
      const freedNow = Math.max(Number(noted.freedNow) || 0, Number(heard.freedNow) || 0);
      if (freedNow > 0) row.freedNow = freedNow;
      next.set(id, row);
    }
  }
  return next;
}

// The row states once `clean` replied: the ids of the reply keep what events already made.
export function statesForReply(states, ids) {
  const next = new Map();
  for (const id of ids) next.set(id, states.get(id) ?? { state: 'queued' });
  return next;
}

// The figures of the done step.
export function progressFigures(doneList, states, itemsById) {
  const results = [];
  for (const id of doneList) {
    const result = states.get(id)?.result;
    if (result) results.push(result);
  }
  const freeing = results.some((r) => r.freeing);
  const everyHasResult = doneList.length > 0 && results.length === doneList.length;
  const allDone = everyHasResult && !freeing;
  let freedTotal = 0;
  let trashTotal = 0;
  let failures = 0;
  for (const r of results) {
    if (!r.ok) {
      failures += 1;
      continue;
    }
    freedTotal += r.freeing ? Number(states.get(r.id)?.freedNow) || 0 : Number(r.freed) || 0;
    if (r.how === 'trash') trashTotal += Number(itemsById.get(r.id)?.frees) || 0;
  }
  return { results, freeing, everyHasResult, allDone, freedTotal, trashTotal, failures };
}

// Title and note of the done step's header.
export function progressHeader(doneList, figures) {
  if (doneList.length === 0) return { title: 'Done', note: '' };
  if (figures.allDone) {
    if (figures.failures > 0) return { title: 'Done', note: `${countText(figures.failures, 'item', 'items')} stayed, and each says why` };
    return { title: 'Done', note: 'everything went' };
  }
  if (figures.everyHasResult) return { title: 'Freeing space', note: 'everything is cleared, and the disk is still giving the space back' };
  return { title: 'Cleaning up', note: 'one at a time, each checked again right before it goes' };
}

// The sentence of the done step's action bar.
export function progressBarText(figures) {
  const parts = [];
  if (figures.allDone) {
    if (figures.freedTotal > 0) parts.push(`Freed ${formatSize(figures.freedTotal)}.`);
    if (figures.trashTotal > 0) parts.push(`${formatSize(figures.trashTotal)} more comes back when you empty the Trash.`);
  } else {
    if (figures.freedTotal > 0) parts.push(`${formatSize(figures.freedTotal)} back so far.`);
    parts.push('Cleanup keeps going if you close this.');
  }
  return parts.join(' ');
}

// What a row's state column shows: { spin, text, cls }.
export function rowStateView(item, row) {
  if (!row || row.state === 'queued' || (row.state === 'done' && !row.result)) return { spin: false, text: 'Waiting', cls: 'why' };
  if (row.state === 'going') {
    const text = item.how === 'delete' ? 'Deleting' : item.how === 'trash' ? 'Moving' : 'Running';
    return { spin: true, text, cls: 'why' };
  }
  const r = row.result;
  if (r.ok && r.handedOff) return { spin: false, text: 'Finishes in Steam', cls: 'why' };
  if (r.ok && r.freeing) {
    const now = Number(row.freedNow) || 0;
    return { spin: true, text: now > 0 ? `${formatSize(now)} back` : 'Freeing', cls: 'why' };
  }
  if (r.ok && r.how === 'trash') return { spin: false, text: 'In the Trash', cls: 'okay' };
  if (r.ok) return { spin: false, text: `Freed ${formatSize(r.freed)}`, cls: 'okay' };
  return { spin: false, text: r.how === 'tool' ? "Didn't finish" : 'Stayed', cls: 'bad' };
}
