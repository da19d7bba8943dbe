// The Overview tab: waiting cleanups, the disk dial, the two lanes the user acts on and three
// figures. It draws from the view alone.
import { PageApi } from '../api.js';
import { Dial } from '../components/Dial.jsx';
import { DomeIcon, OpenDomeIcon } from '../components/icons.jsx';
import { formatSize } from '../lib/format.js';

// "a", "a, and b", "a, b, and c": lower case, with the serial comma.
export function joinLabels(labels) {
  const lower = labels.map((label) => String(label).toLowerCase());
  if (lower.length === 0) return '';
  if (lower.length === 1) return lower[0];
  return lower.slice(0, -1).join(', ') + ', and ' + lower[lower.length - 1];
}

function plural(count, one, many) {
  return count === 1 ? one : many;
}

function laneLine(section, noun, nouns, none) {
  if (!section.count) return none;
  const labels = section.groups.slice(0, 3).map((g) => g.label);
  return `${section.count} ${plural(section.count, noun, nouns)}: ${joinLabels(labels)}`;
}

function WaitingCard({ waiting, flash }) {
  const stopWaiting = async () => {
    // The ids as they are at the click; views that arrive meanwhile do not change the pass.
    const ids = waiting.groups.flatMap((group) => group.items.map((item) => item.id));
    try {
      for (const id of ids) await PageApi.cancelWaiting(id);
    } catch {
      // The next view shows which cleanups still wait.
      return;
    }
    flash('Back in the plan');
  };
  const count = waiting.count;
  return (
    <div class="card waitbox">
      <div class="txt">
        <b>{count === 1 ? 'One cleanup is' : `${count} cleanups are`} waiting to finish</b>
        <span class="sub">
          {' · '}
          {formatSize(waiting.bytes)}. Quorvane records each one when it's done, or Stop waiting puts them back in the plan.
        </span>
      </div>
      <button class="btn sm" onClick={stopWaiting}>
        Stop waiting
      </button>
    </div>
  );
}

function Mini({ label, children }) {
  return (
    <div class="card mini">
      <div class="k">{label}</div>
      <div class="v">{children}</div>
    </div>
  );
}

export function OverviewTab({ v, openSheet, flash }) {
  const { ready, yourCall, waiting } = v;
  const askGroup = ready.groups.find((g) => g.askAuto);
  const grewNames = v.grewToday.slice(0, 2).map((g) => g.label);
  return (
    <div class="overview">
      {waiting.count > 0 && <WaitingCard waiting={waiting} flash={flash} />}
      <div class="dial">
        <div class="dialwrap">
          <Dial total={v.disk.total} free={v.disk.free} plan={Number(ready.bytes) + Number(yourCall.bytes)} fill />
        </div>
        <div class="tiles">
          <div class="card tile" data-tile="ready">
            {/* The screen's heading: the focus lands here when the Overview replaces what held it. */}
            <div class="k" role="heading" aria-level={2} tabIndex={-1} data-landing>
              <OpenDomeIcon />
              Ready to clear
            </div>
            <div class="n">{formatSize(ready.bytes)}</div>
            <div class="d">
              {laneLine(ready, 'item', 'items', 'Nothing right now. Quorvane keeps watching.')}
            </div>
            <div class="row">
              <button class="btn pri" disabled={!ready.count} onClick={() => openSheet('ready')}>
                Review and approve
              </button>
              {askGroup && <span class="ask">Clean {String(askGroup.label).toLowerCase()} automatically?</span>}
            </div>
          </div>
          <div class="card tile" data-tile="call">
            <div class="k">
              <DomeIcon />
              Your call
            </div>
            <div class="n">{formatSize(yourCall.bytes)}</div>
            <div class="d">{laneLine(yourCall, 'suggestion', 'suggestions', 'No judgment calls right now.')}</div>
            <div class="row">
              <button class="btn" disabled={!yourCall.count} onClick={() => openSheet('call')}>
                Take a look
              </button>
            </div>
          </div>
        </div>
      </div>
      <div class="band">
        <Mini label="Grew today">
          {formatSize(v.grewTodayTotal)}
          {grewNames.length > 0 && <span class="small"> {grewNames.join(', ')}</span>}
        </Mini>
        <Mini label="Cleared this year">{formatSize(v.clearedYear)}</Mini>
        <Mini label="All time">{formatSize(v.clearedAll)}</Mini>
      </div>
    </div>
  );
}
