// The review sheet: the user chooses what goes ("pick"), sees every file and how it goes
// ("files"), starts the cleanup and follows it ("done"). It owns its passing state and calls
// the commands; the steps' lists are drawn by FileTree and CleanProgress.
import { memo } from '../components/memo.js';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { PageApi, failureText, inShell, subscribeCleanEvents } from '../api.js';
import { CleanProgress, CleanProgressBar } from '../components/CleanProgress.jsx';
import { FileTree, ToolList } from '../components/FileTree.jsx';
import { SelectBar, TriStateBox } from '../components/TriStateBox.jsx';
import { useProgressive } from '../components/useProgressive.js';
import { useDialog } from '../components/useDialog.js';
import { useMenu } from '../components/useMenu.js';
import { formatSize, replaceLabels, shortPath } from '../lib/format.js';
import {
  allItems,
  buildPathTree,
  cleanEvents,
  cleanOrder,
  countText,
  declinedKinds,
  filesLists,
  kindLabels,
  previewOutcomes,
  readyIds,
  statesForReply,
  sumFrees,
  triState,
} from '../lib/review.js';

const AUTO_TIP =
  'Quorvane clears these by itself whenever they show up here. For now it only lists what it would have cleared.';
const AUTO_ABOUT =
  "when it's on, Quorvane clears these by itself whenever they show up here, after each look (about every six hours). For now that's a dry run: History lists what it would have cleared, and nothing is deleted.";

const STEPS = ['pick', 'files', 'done'];

const FILES_SECTIONS = [
  { how: 'delete', title: 'Delete', note: "caches that download again when they're needed, so they skip the Trash" },
  { how: 'trash', title: 'Move to the Trash', note: 'the space comes back when you empty the Trash' },
  { how: 'tool', title: 'Removed by its own tool', note: 'the app that made each one removes it' },
];

function addressValues(key) {
  if (typeof window === 'undefined') return [];
  return new URLSearchParams(window.location.search).getAll(key);
}

// The first step from the address. Inside the program the address never starts a cleanup by
// itself: "done" there opens the files step, and the user presses "Clean up".
function firstStep() {
  const step = addressValues('step')[0];
  if (!STEPS.includes(step)) return 'pick';
  return step === 'done' && inShell() ? 'files' : step;
}

function Header({ title, note, size, top, headRef }) {
  return (
    <div class="rvh" style={top === undefined ? undefined : { marginTop: `${top}px` }} ref={headRef}>
      <b class="t">{title}</b>
      <span class="note">{note}</span>
      {size !== undefined && <i class="total">{formatSize(size)}</i>}
    </div>
  );
}

function tagText(replace) {
  if (replace === 'gone') return 'Gone';
  return replaceLabels[replace] ?? String(replace ?? '');
}

// itemLimit: how many of its item rows the group draws now (the sheet draws long lists in steps).
function GroupRow({ group, lane, ctx, itemLimit }) {
  const key = `${lane}:${group.kind}`;
  const open = ctx.openGroups.has(key);
  const state = triState(group.items, ctx.selection);
  const showAuto = group.askAuto || group.auto;
  return (
    <div class="group" data-group={key}>
      <div class="grp">
        <TriStateBox
          state={state}
          label={group.label}
          onClick={() =>
            ctx.setMany(
              group.items.map((item) => item.id),
              state !== 'on',
            )
          }
        />
        <div class="gcol">
          <button type="button" class="nm" aria-expanded={open} onClick={() => ctx.toggleGroup(key)}>
            {group.label} <span class="why">· {countText(group.count, 'item', 'items')}</span>
          </button>
          {group.about ? <div class="why about-line">{group.about}</div> : null}
          {showAuto && (
            <button
              type="button"
              class={group.auto ? 'sw on' : 'sw'}
              role="switch"
              aria-checked={group.auto ? 'true' : 'false'}
              title={AUTO_TIP}
              onClick={() => ctx.setAuto(group.kind, !group.auto)}
            >
              <span class="track">
                <span class="knob" />
              </span>
              Clean automatically
            </button>
          )}
        </div>
        <span class="tag">{tagText(group.replace)}</span>
        <span class="sz">{formatSize(group.bytes)}</span>
        <button type="button" class="chev" aria-label={open ? 'Hide items' : 'Show items'} onClick={() => ctx.toggleGroup(key)}>
          {open ? '▾' : '▸'}
        </button>
      </div>
      {open && (
        <div class="subs">
          {(group.back || showAuto) && (
            <div class="about">
              {group.back ? <p>{group.back}</p> : null}
              {showAuto && (
                <p>
                  <b>Clean automatically:</b> {AUTO_ABOUT}
                </p>
              )}
            </div>
          )}
          {group.items.slice(0, itemLimit).map((item) => (
            <ItemRow key={item.id} item={item} on={ctx.selection.has(item.id)} actions={ctx.actions} />
          ))}
        </div>
      )}
    </div>
  );
}

// One item of an unfolded group. Drawn again only when its item or its box changes, so a
// long group that grows or a click on one box leaves the other rows alone.
const ItemRow = memo(function ItemRow({ item, on, actions }) {
  return (
    <div class="sitem" data-id={item.id}>
      <TriStateBox state={on ? 'on' : 'off'} onClick={() => actions.toggleItem(item.id)} label={item.label} />
      <div class="icol">
        <div class="lbl">
          {item.label}
          {(item.flags ?? []).includes('replaced-app') && <span class="why"> · replaced app</span>}
        </div>
        <div class="why">
          {item.why}
          {item.why && item.back ? ' · ' : ''}
          {item.back}
        </div>
        {item.path ? <div class="p">{shortPath(item.path)}</div> : null}
      </div>
      <span class="sz">{formatSize(item.frees)}</span>
      <button
        type="button"
        class="dots"
        aria-label="More"
        onClick={(e) => actions.openMenu({ x: e.clientX - 150, y: e.clientY + 8, item })}
      >
        ⋯
      </button>
    </div>
  );
});

function ItemMenu({ menu, onClose, onKeep, onReveal }) {
  const list = useRef(null);
  useMenu(list);
  return (
    <>
      <div class="menulayer" style={{ position: 'fixed', inset: 0, zIndex: 39 }} onClick={onClose} />
      <div class="card pop-menu menu" role="menu" ref={list} style={{ left: `${menu.x}px`, top: `${menu.y}px`, right: 'auto' }}>
        <button type="button" role="menuitem" onClick={onKeep}>
          Keep this
        </button>
        {menu.item.path ? (
          <button type="button" role="menuitem" onClick={onReveal}>
            Show in Folder
          </button>
        ) : null}
      </div>
    </>
  );
}

export function ReviewSheet({ v, focus, onClose, refresh, flash, covered = false }) {
  const [initialStep] = useState(firstStep);
  const [selection, setSelection] = useState(() => readyIds(v));
  const [openGroups, setOpenGroups] = useState(() => new Set(addressValues('open')));
  const [closed, setClosed] = useState(() => new Set());
  const [menu, setMenu] = useState(null);
  const [step, setStep] = useState(initialStep);
  const [carried, setCarried] = useState(() => (addressValues('step').length > 0 ? allItems(v) : []));
  const [doneList, setDoneList] = useState([]);
  const [states, setStates] = useState(() => new Map());
  const [starting, setStarting] = useState(false);

  const alive = useRef(true);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  const subscribed = useRef(Promise.resolve());
  const scrollRef = useRef(null);
  const callRef = useRef(null);

  // The cleanup events are followed from the moment the sheet opens, so those that arrive
  // before the reply of `clean` are kept for the ids of the reply.
  useEffect(() => {
    alive.current = true;
    const apply = (change) => {
      if (alive.current) setStates(change);
    };
    const pending = subscribeCleanEvents({
      start: (id) => apply((s) => cleanEvents.start(s, id)),
      line: (id, line) => apply((s) => cleanEvents.line(s, id, line)),
      done: (outcome) => {
        if (!outcome || typeof outcome !== 'object') return;
        apply((s) => cleanEvents.done(s, outcome));
        if (alive.current) refreshRef.current();
      },
      freed: (id, freed, done) => apply((s) => cleanEvents.freed(s, id, freed, done)),
    });
    subscribed.current = pending.catch(() => {});
    let stop = null;
    pending.then(
      (unsubscribe) => {
        if (alive.current) stop = unsubscribe;
        else unsubscribe();
      },
      () => {},
    );
    return () => {
      alive.current = false;
      if (stop) stop();
    };
  }, []);

  const lists = useMemo(() => filesLists(carried, selection), [carried, selection]);
  const deleteTree = useMemo(() => buildPathTree(lists.delete), [carried]); // eslint-disable-line
  const trashTree = useMemo(() => buildPathTree(lists.trash), [carried]); // eslint-disable-line
  const itemsById = useMemo(() => new Map(carried.map((item) => [item.id, item])), [carried]);
  const labels = useMemo(() => kindLabels(v), [v]);
  const toggleOutput = useCallback(
    (id) =>
      setStates((s) => {
        const next = new Map(s);
        const row = next.get(id);
        if (row) next.set(id, { ...row, show: !row.show });
        return next;
      }),
    [],
  );

  const beginCleanup = useCallback(async () => {
    setStarting(true);
    const send = filesLists(carried, selection).send;
    const declined = declinedKinds(v, carried);
    await subscribed.current;
    let reply;
    try {
      reply = await PageApi.clean(
        send.map((item) => item.id),
        declined,
      );
    } catch (error) {
      if (!alive.current) return;
      setStarting(false);
      flash(failureText(error));
      return;
    }
    if (!alive.current) return;
    if (!inShell() && initialStep === 'done') {
      const ordered = cleanOrder(send);
      setDoneList(ordered.map((item) => item.id));
      setStates(previewOutcomes(ordered, addressValues('finished')[0] === '1'));
    } else {
      const ids = Array.isArray(reply) ? reply.map(String) : [];
      setDoneList(ids);
      setStates((s) => statesForReply(s, ids));
    }
    setStep('done');
    setStarting(false);
    refreshRef.current();
  }, [carried, selection, v, flash, initialStep]);

  // A preview of the last step starts its made-up cleanup at once.
  useEffect(() => {
    if (initialStep === 'done') beginCleanup();
  }, []); // eslint-disable-line

  // Escape closes an open item menu first, then the sheet; nothing while starting. Only while
  // no other sheet lies over this one.
  const dialog = useRef(null);
  useDialog(dialog, {
    top: !covered,
    onEscape: () => {
      if (starting) return;
      if (menu) setMenu(null);
      else onClose();
    },
  });

  // Each step opens at its top: the files step would otherwise keep the pick step's scroll.
  useLayoutEffect(() => {
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [step]);

  // Opened for "Your call": that lane's header at the top of the scroll area.
  useEffect(() => {
    if (focus !== 'call' || step !== 'pick') return;
    const area = scrollRef.current;
    const head = callRef.current;
    if (!area || !head) return;
    area.scrollTop += head.getBoundingClientRect().top - area.getBoundingClientRect().top;
  }, [focus]); // eslint-disable-line

  // What the rows may do; made once, so rows that are drawn again only when their own
  // inputs change can take it unchanged.
  const actions = useMemo(() => {
    const toggleIn = (setter) => (key) =>
      setter((s) => {
        const next = new Set(s);
        if (next.has(key)) next.delete(key);
        else next.add(key);
        return next;
      });
    return {
      toggleItem: toggleIn(setSelection),
      setMany: (ids, on) =>
        setSelection((s) => {
          const next = new Set(s);
          for (const id of ids) {
            if (on) next.add(id);
            else next.delete(id);
          }
          return next;
        }),
      toggleGroup: toggleIn(setOpenGroups),
      toggleFolder: toggleIn(setClosed),
      reveal: (path) => {
        PageApi.reveal(path).catch(() => {});
      },
      openMenu: setMenu,
      setAuto: (kind, on) => {
        PageApi.setAuto(kind, on).then(
          () => refreshRef.current(),
          () => {},
        );
      },
    };
  }, []);
  const kindLabel = useCallback((kind) => labels.get(kind) ?? kind, [labels]);
  const { toggleItem, setMany, reveal } = actions;

  const everything = allItems(v);
  const chosen = everything.filter((item) => selection.has(item.id));
  // The item rows of the unfolded groups, drawn in steps; each group takes its share in order.
  const laneGroups = [
    ['ready', v.ready?.groups ?? []],
    ['call', v.yourCall?.groups ?? []],
  ];
  let unfolded = 0;
  for (const [lane, groups] of laneGroups) {
    for (const group of groups) if (openGroups.has(`${lane}:${group.kind}`)) unfolded += group.items.length;
  }
  let budget = useProgressive(step === 'pick' ? unfolded : 0);
  const share = (lane, group) => {
    if (!openGroups.has(`${lane}:${group.kind}`)) return 0;
    const take = Math.min(budget, group.items.length);
    budget -= take;
    return take;
  };
  const ctx = { selection, openGroups, closed, kindLabel, actions, ...actions };

  let body;
  let bar;
  if (step === 'pick') {
    const readyGroups = v.ready?.groups ?? [];
    const callGroups = v.yourCall?.groups ?? [];
    body = (
      <>
        <Header title="Ready to clear" note="comes back with a download, a rebuild, or on its own" size={v.ready?.bytes ?? 0} />
        <SelectBar onAll={() => setMany(everything.map((item) => item.id), true)} onNone={() => setMany(everything.map((item) => item.id), false)} />
        {readyGroups.length === 0 && (
          <div class="why" style={{ padding: '8px 0' }}>
            Nothing is ready right now.
          </div>
        )}
        {readyGroups.map((group) => (
          <GroupRow key={`ready:${group.kind}`} group={group} lane="ready" ctx={ctx} itemLimit={share('ready', group)} />
        ))}
        <Header title="Your call" note="check what you want gone" size={v.yourCall?.bytes ?? 0} top={14} headRef={callRef} />
        {callGroups.length === 0 && (
          <div class="why" style={{ padding: '8px 0' }}>
            No judgment calls right now.
          </div>
        )}
        {callGroups.map((group) => (
          <GroupRow key={`call:${group.kind}`} group={group} lane="call" ctx={ctx} itemLimit={share('call', group)} />
        ))}
      </>
    );
    const size = formatSize(sumFrees(chosen));
    bar = (
      <div class="apbar">
        <span class="txt">{size} selected. Next you'll see each thing that goes, and how, before anything does.</span>
        <button type="button" class="btn" onClick={onClose}>
          Not now
        </button>
        <button
          type="button"
          class="btn pri"
          disabled={chosen.length === 0}
          onClick={() => {
            setCarried(chosen);
            setStep('files');
          }}
        >
          Continue with {size}
        </button>
      </div>
    );
  } else if (step === 'files') {
    const first = lists.delete.length ? 'delete' : lists.trash.length ? 'trash' : 'tool';
    const selectAll = (on) => setMany(
      carried.map((item) => item.id),
      on,
    );
    const selectBar = <SelectBar onAll={() => selectAll(true)} onNone={() => selectAll(false)} />;
    const sendSize = formatSize(sumFrees(lists.send));
    const trees = { delete: deleteTree, trash: trashTree };
    let before = 0;
    body = FILES_SECTIONS.map(({ how, title, note }) => {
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
    bar = (
      <div class="apbar">
        <span class="txt">
          {lists.send.length > 0 ? `${countText(lists.send.length, 'item', 'items')}, ${sendSize}.` : 'Nothing selected.'}
        </span>
        <button type="button" class="btn" disabled={starting} onClick={() => setStep('pick')}>
          Back
        </button>
        <button type="button" class="btn pri" disabled={starting || lists.send.length === 0} onClick={beginCleanup}>
          {starting ? 'Starting…' : `Clean up ${sendSize}`}
        </button>
      </div>
    );
  } else {
    body = <CleanProgress doneList={doneList} states={states} itemsById={itemsById} onToggleOutput={toggleOutput} />;
    bar = <CleanProgressBar doneList={doneList} states={states} itemsById={itemsById} onClose={onClose} />;
  }

  return (
    <>
      <div
        class="dim"
        inert={covered}
        onClick={() => {
          if (!starting) onClose();
        }}
      />
      <div
        class="sheet review"
        role="dialog"
        aria-modal="true"
        aria-label="Review the plan"
        data-step={step}
        tabIndex={-1}
        ref={dialog}
        inert={covered}
      >
        <div class="scroll" ref={scrollRef}>
          {body}
        </div>
        {bar}
      </div>
      {menu && (
        <ItemMenu
          menu={menu}
          onClose={() => setMenu(null)}
          onKeep={() =>
            PageApi.keep(menu.item.id, true).then(
              () => {
                if (!alive.current) return;
                setMenu(null);
                refreshRef.current();
              },
              () => {},
            )
          }
          onReveal={() => {
            reveal(menu.item.path);
            setMenu(null);
          }}
        />
      )}
    </>
  );
}
