// The review sheet: the user chooses what goes ("pick"), sees every file and how it goes
// ("files"), starts the cleanup and follows it ("done"). It owns its passing state and calls
// the commands; each step and the item menu are drawn by their own file in ./review/.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { PageApi, failureText, inShell, subscribeCleanEvents } from '../api.js';
import { useProgressive } from '../components/useProgressive.js';
import { useDialog } from '../components/useDialog.js';
import { focusHeading, guardClick } from '../components/keys.jsx';
import {
  allItems,
  buildPathTree,
  cleanEvents,
  declinedKinds,
  filesLists,
  kindLabels,
  readyIds,
  statesForReply,
} from '../lib/review.js';
import { previewCleanup } from '../preview/review.js';
import { doneStep } from './review/DoneStep.jsx';
import { filesStep } from './review/FilesStep.jsx';
import { ItemMenu } from './review/ItemMenu.jsx';
import { pickStep, unfoldedRows } from './review/PickStep.jsx';

const STEPS = ['pick', 'files', 'done'];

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

  const { body, bar } =
    step === 'pick'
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
