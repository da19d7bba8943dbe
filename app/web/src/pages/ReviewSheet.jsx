// The review sheet: the user chooses what goes ("pick"), sees every file and how it goes
// ("files"), starts the cleanup and follows it ("done"). It owns its passing state and calls
// the commands; each step and the item menu are drawn by their own file in ./review/.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { PageApi, failureText, inShell, subscribeCleanEvents } from '../api.js';
import { useProgressive } from '../components/useProgressive.js';
import { useDialog } from '../components/useDialog.js';
import { focusHeading, guardClick } from '../components/keys.jsx';
import { addressValues, setAddressKeys } from '../lib/query.js';
import {
  allItems,
  buildPathTree,
  cleanEvents,
  declinedKinds,
  filesLists,
  kindLabels,
  readyIds,
  statesForReply,
  statesWithRecord,
} from '../lib/review.js';
import { previewCleanup } from '../preview/review.js';
import { doneStep } from './review/DoneStep.jsx';
import { filesStep } from './review/FilesStep.jsx';
import { ItemMenu } from './review/ItemMenu.jsx';
import { pickStep, unfoldedRows } from './review/PickStep.jsx';

const STEPS = ['pick', 'files', 'done'];

// The sheet keeps where the user is in the page's address, so that the page loaded again (its web
// process ended, or the program started again) opens it there: the step ("files" or "done"; none
// at "pick"), the choices as they differ from "Ready to clear" ("on": chosen outside it, "off":
// in it and not chosen), what the files step holds without its being chosen ("skip"), and the
// unfolded groups ("open"). A preview outside the program takes its picture from the same keys.
const ADDRESS_KEYS = ['step', 'on', 'off', 'skip', 'open'];

function firstStep() {
  const step = addressValues('step')[0];
  return STEPS.includes(step) ? step : 'pick';
}

// The choices the address keeps, over the view's "Ready to clear".
function chosenFromAddress(v) {
  const chosen = readyIds(v);
  for (const id of addressValues('off')) chosen.delete(id);
  for (const id of addressValues('on')) chosen.add(id);
  return chosen;
}

// What the files step holds when the sheet opens there: in a preview every item; in the program
// what was carried from the first step, chosen or not since. Inside the program the address never
// starts a cleanup by itself: "done" there shows the cleanup the shell has on record, which brings
// its own items.
function carriedFromAddress(v, step) {
  if (addressValues('step').length === 0) return [];
  if (!inShell()) return allItems(v);
  if (step !== 'files') return [];
  const held = chosenFromAddress(v);
  for (const id of addressValues('skip')) held.add(id);
  return allItems(v).filter((item) => held.has(item.id));
}

export function ReviewSheet({ v, focus, onClose, refresh, flash, covered = false }) {
  const [initialStep] = useState(firstStep);
  const [selection, setSelection] = useState(() => chosenFromAddress(v));
  const [openGroups, setOpenGroups] = useState(() => new Set(addressValues('open')));
  const [closed, setClosed] = useState(() => new Set());
  const [menu, setMenu] = useState(null);
  const [step, setStep] = useState(initialStep);
  const [carried, setCarried] = useState(() => carriedFromAddress(v, initialStep));
  const [doneList, setDoneList] = useState([]);
  const [states, setStates] = useState(() => new Map());
  const [starting, setStarting] = useState(false);
  // Opened on "done" inside the program: the cleanup is read back from the shell first.
  const [restoring, setRestoring] = useState(() => initialStep === 'done' && inShell());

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
      const preview = previewCleanup(send);
      setDoneList(preview.doneList);
      setStates(preview.states);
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
    if (initialStep === 'done' && !inShell()) beginCleanup();
  }, []); // eslint-disable-line

  // Opened again on "done": the cleanup as the shell has it on record, its progress or its result,
  // with what the events told meanwhile. Without a record (none was kept, or it can't be read)
  // there is nothing true to show, and the sheet closes.
  useEffect(() => {
    if (!restoring) return;
    subscribed.current
      .then(() => PageApi.lastCleanup())
      .then(
        (record) => {
          if (!alive.current) return;
          if (!record || !Array.isArray(record.ids)) {
            onClose();
            return;
          }
          setCarried(Array.isArray(record.items) ? record.items : []);
          setDoneList(record.ids.map(String));
          setStates((s) => statesWithRecord(s, record));
          setRestoring(false);
        },
        () => {
          if (alive.current) onClose();
        },
      );
  }, []); // eslint-disable-line

  // Where the user is, in the page's address (see ADDRESS_KEYS); gone with the sheet.
  useEffect(() => {
    if (restoring) return;
    const ready = readyIds(v);
    const offered = new Set(allItems(v).map((item) => item.id));
    const choosing = step !== 'done';
    setAddressKeys({
      step: step === 'pick' ? null : step,
      on: choosing ? [...selection].filter((id) => offered.has(id) && !ready.has(id)) : null,
      off: choosing ? [...ready].filter((id) => !selection.has(id)) : null,
      skip: step === 'files' ? carried.filter((item) => !selection.has(item.id)).map((item) => item.id) : null,
      open: [...openGroups],
    });
  }, [step, selection, carried, openGroups, v, restoring]);
  useEffect(() => () => setAddressKeys(Object.fromEntries(ADDRESS_KEYS.map((key) => [key, null]))), []);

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

  // Each step opens at its top: the files step would otherwise keep the pick step's scroll. A
  // step that follows another takes the focus on its heading, so a key that pressed the button
  // before lands on nothing, never on the button that now stands in the same place ("Clean up"
  // where "Continue with" was).
  const stepShownAt = useRef(Date.now());
  const firstStepShown = useRef(true);
  useLayoutEffect(() => {
    stepShownAt.current = Date.now();
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
    if (firstStepShown.current) {
      firstStepShown.current = false;
      return;
    }
    if (!focusHeading(scrollRef.current) && dialog.current) dialog.current.focus({ preventScroll: true });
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
  const { reveal } = actions;

  // The item rows of the unfolded groups are drawn in steps; the count belongs to the sheet,
  // so it is not started again each time the pick step comes back.
  const rowBudget = useProgressive(step === 'pick' ? unfoldedRows(v, openGroups) : 0);
  const ctx = { selection, openGroups, closed, kindLabel, actions, ...actions, shownAt: stepShownAt };

  const { body, bar } = restoring
    ? { body: null, bar: null }
    : step === 'pick'
      ? pickStep({
          v,
          ctx,
          rowBudget,
          callRef,
          onClose,
          onContinue: (chosen) => {
            setCarried(chosen);
            setStep('files');
          },
        })
      : step === 'files'
        ? filesStep({
            carried,
            lists,
            trees: { delete: deleteTree, trash: trashTree },
            ctx,
            starting,
            onBack: () => setStep('pick'),
            onClean: beginCleanup,
            shownAt: stepShownAt,
          })
        : doneStep({ doneList, states, itemsById, onToggleOutput: toggleOutput, onClose });

  return (
    <>
      {/* A step may be shorter than the one before: the second click of a double-click on
          "Continue with" may land beside the sheet, which must not close it either. */}
      <div
        class="dim"
        inert={covered}
        onClick={guardClick(0, stepShownAt, () => {
          if (!starting) onClose();
        })}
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
