// The first step of the review: the user chooses what goes, lane by lane ("Ready to clear" and
// "Your call"), group by group, item by item.
import { GuardedButton } from '../../components/keys.jsx';
import { memo } from '../../components/memo.js';
import { SelectBar, TriStateBox } from '../../components/TriStateBox.jsx';
import { formatSize, replaceLabels, shortPath } from '../../lib/format.js';
import { allItems, countText, sumFrees, triState } from '../../lib/review.js';
import { Header } from './Header.jsx';

const AUTO_TIP =
  'Quorvane clears these by itself whenever they show up here. For now it only lists what it would have cleared.';
const AUTO_ABOUT =
  "when it's on, Quorvane clears these by itself whenever they show up here, after each look (about every six hours). For now that's a dry run: History lists what it would have cleared, and nothing is deleted.";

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
            <GuardedButton
              since={ctx.shownAt}
              class={group.auto ? 'sw on' : 'sw'}
              role="switch"
              aria-checked={group.auto ? 'true' : 'false'}
              aria-label={`Clean ${String(group.label).toLowerCase()} automatically`}
              title={AUTO_TIP}
              onClick={() => ctx.setAuto(group.kind, !group.auto)}
            >
              <span class="track">
                <span class="knob" />
              </span>
              Clean automatically
            </GuardedButton>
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
        aria-label={`More for ${item.label}`}
        aria-haspopup="menu"
        onClick={(e) => actions.openMenu({ x: e.clientX - 150, y: e.clientY + 8, item, button: e.currentTarget })}
      >
        ⋯
      </button>
    </div>
  );
});

const laneGroups = (v) => [
  ['ready', v.ready?.groups ?? []],
  ['call', v.yourCall?.groups ?? []],
];

// How many item rows the unfolded groups hold together; the sheet draws them in steps.
export function unfoldedRows(v, openGroups) {
  let unfolded = 0;
  for (const [lane, groups] of laneGroups(v)) {
    for (const group of groups) if (openGroups.has(`${lane}:${group.kind}`)) unfolded += group.items.length;
  }
  return unfolded;
}

// The step's scroll area and its bar. rowBudget: how many item rows of the unfolded groups to
// draw now, each group taking its share in order; ctx: the selection, the unfolded groups and
// what the rows may do; callRef: the "Your call" header; onContinue(chosen): on to the files.
export function pickStep({ v, ctx, rowBudget, callRef, onClose, onContinue }) {
  const everything = allItems(v);
  const chosen = everything.filter((item) => ctx.selection.has(item.id));
  let budget = rowBudget;
  const share = (lane, group) => {
    if (!ctx.openGroups.has(`${lane}:${group.kind}`)) return 0;
    const take = Math.min(budget, group.items.length);
    budget -= take;
    return take;
  };
  const { setMany } = ctx;
  const readyGroups = v.ready?.groups ?? [];
  const callGroups = v.yourCall?.groups ?? [];
  const body = (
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
  const bar = (
    <div class="apbar">
      <span class="txt">{size} selected. Next you'll see each thing that goes, and how, before anything does.</span>
      <button type="button" class="btn" onClick={onClose}>
        Not now
      </button>
      <button type="button" class="btn pri" disabled={chosen.length === 0} onClick={() => onContinue(chosen)}>
        Continue with {size}
      </button>
    </div>
  );
  return { body, bar };
}
