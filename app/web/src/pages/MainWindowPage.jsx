// The main window's frame: keeps the view fresh, picks the screen, draws the toolbar, the More
// menu, the update card and the toast, and opens the sheets.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  PageApi,
  failureText,
  getView,
  installDragRegions,
  subscribeOpenSheet,
  subscribeViewChanged,
} from '../api.js';
import { MoreIcon } from '../components/icons.jsx';
import { LookAgain } from '../components/LookAgain.jsx';
import { Toast } from '../components/Toast.jsx';
import { focusHeading } from '../components/keys.jsx';
import { tabKeys } from '../components/tabKeys.js';
import { useMenu } from '../components/useMenu.js';
import { formatAgo } from '../lib/format.js';
import { addressKey, setAddressKeys } from '../lib/query.js';
import { previewUpdate } from '../preview/update.js';
import { HistoryTab } from './HistoryTab.jsx';
import { OverviewTab } from './OverviewTab.jsx';
import { MapTab } from './MapTab.jsx';
import { ReviewSheet } from './ReviewSheet.jsx';
import { NoticeScreen } from './NoticeScreen.jsx';
import { PrivacySheet } from './PrivacySheet.jsx';
import { SettingsSheet } from './SettingsSheet.jsx';
import { WelcomeScreen } from './Welcome.jsx';

export const VIEW_EVERY_MS = 20_000;
export const VIEW_WHILE_SCANNING_MS = 1_500;
export const TOAST_MS = 2_200;

const TABS = ['Overview', 'Map', 'History'];

// Whether the page is shown, following document.visibilityState.
function usePageShown() {
  const [shown, setShown] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const onChange = () => setShown(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', onChange);
    return () => document.removeEventListener('visibilitychange', onChange);
  }, []);
  return shown;
}

// The state the page starts in, from the keys of its address.
function initialState() {
  return {
    tab: addressKey('tab') ?? 'Overview',
    // The address names a tab while the tabs are shown (not during the welcome or the notice).
    onTabs: addressKey('tab') != null,
    sheet: addressKey('sheet'),
    settings: addressKey('settings') === '1',
    privacy: addressKey('privacy') === '1',
    step: addressKey('step') === '2' ? 2 : 1,
    update: previewUpdate(),
    notice: addressKey('notice') === '1',
  };
}

export function statusText(view, now) {
  if (!view || !view.scannedAt) return '';
  if (view.scanning) return view.progress || 'Scanning…';
  return 'last look ' + formatAgo(view.scannedAt, now);
}

// Runs `start` once the subscription promise resolves, and ends the subscription when the page
// goes away, also when it goes away before the subscription is in place.
function useSubscription(subscribe, callback) {
  useEffect(() => {
    let stop = null;
    let gone = false;
    subscribe(callback).then(
      (unsubscribe) => {
        if (gone) unsubscribe();
        else stop = unsubscribe;
      },
      () => {},
    );
    return () => {
      gone = true;
      if (stop) stop();
    };
  }, [subscribe, callback]);
}

// A text that clears itself `ms` after it was last set; setting it again restarts the time.
// Setting the empty text clears it at once.
function useTimedText(ms) {
  const [text, setText] = useState('');
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = useCallback(
    (next) => {
      clearTimeout(timer.current);
      timer.current = null;
      setText(next);
      if (next) {
        timer.current = setTimeout(() => {
          timer.current = null;
          setText('');
        }, ms);
      }
    },
    [ms],
  );
  return [text, show];
}

function FirstLook({ view }) {
  const progress = view.progress || 'Measuring your home folder. This takes a couple of minutes.';
  const done = Math.round((Number(view.progressDone) || 0) * 100);
  return (
    <div class="empty" style={{ paddingTop: '120px' }}>
      <div class="disp" role="heading" aria-level={1} tabIndex={-1} style={{ fontSize: '30px', color: 'var(--ink)' }}>
        Taking a first look
      </div>
      <div style={{ marginTop: '8px' }}>{progress}</div>
      <div class="firstbar" role="progressbar" aria-valuenow={done} aria-valuemin={0} aria-valuemax={100}>
        <div style={{ width: `${Math.max(2, done)}%` }} />
      </div>
    </div>
  );
}

// Where the answer of "Check for Updates…" appears: the check while it runs, then its answer
// when that is not a newer version (a newer one takes the place as the update card). It takes
// its room above the screen, so it hides none of the figures.
function UpdateNote({ text }) {
  return (
    <div class="card update-note" role="status">
      <div>{text}</div>
    </div>
  );
}

function UpdateCard({ update, onDismiss }) {
  return (
    <div class="card update">
      <div>
        <b>Quorvane {update.latest} is out.</b> You have {update.current}.
      </div>
      <div class="acts">
        <button class="btn sm" onClick={onDismiss}>
          Not now
        </button>
        <button
          class="btn pri sm"
          onClick={() => {
            PageApi.openDownload().catch(() => {});
            onDismiss();
          }}
        >
          Download {update.latest}
        </button>
      </div>
    </div>
  );
}

// button: the More button, which gets the focus back when the menu closes with the focus in it.
function MoreMenu({ onClose, entries, button }) {
  const menu = useRef(null);
  useMenu(menu, button, onClose);
  return (
    <div class="menulayer" onClick={onClose}>
      <div class="card menu" role="menu" ref={menu} onClick={(e) => e.stopPropagation()}>
        {entries.map((entry, i) =>
          entry ? (
            <button key={entry.label} role="menuitem" disabled={!!entry.disabled} onClick={entry.run}>
              {entry.label}
            </button>
          ) : (
            <div key={`rule${i}`} class="sep" role="separator" />
          ),
        )}
      </div>
    </div>
  );
}

export function MainWindowPage() {
  const [initial] = useState(initialState);
  const [view, setView] = useState(null);
  const [tab, setTab] = useState(initial.tab);
  const [sheet, setSheet] = useState(initial.sheet);
  const [settingsOpen, setSettingsOpen] = useState(initial.settings);
  const [privacyOpen, setPrivacyOpen] = useState(initial.privacy);
  const [step, setStep] = useState(initial.step);
  const [menuOpen, setMenuOpen] = useState(false);
  const [toast, flash] = useTimedText(TOAST_MS);
  const [updateNote, noteUpdate] = useTimedText(TOAST_MS);
  const [checking, setChecking] = useState(false);
  const [foundUpdate, setFoundUpdate] = useState(initial.update);
  const [updateDismissed, setUpdateDismissed] = useState(false);
  const [scrolled, setScrolled] = useState(false);
  const moreButton = useRef(null);
  const bodyRef = useRef(null);
  // Each tab's own scroll position, kept while another tab is shown.
  const tabScroll = useRef(new Map());
  const firstViewSeen = useRef(false);
  const alive = useRef(true);

  const refresh = useCallback(() => {
    getView().then(
      (next) => {
        if (!alive.current || next == null) return;
        // The first view decides, once, whether the welcome resumes at its second step (the
        // notice was agreed in an earlier run, the welcome not finished). Decided here rather
        // than in an effect, so step 1 never shows for a moment.
        if (!firstViewSeen.current) {
          firstViewSeen.current = true;
          if (!next.welcomed && !next.noticeDue) setStep(2);
        }
        setView(next);
      },
      () => {},
    );
  }, []);

  // Leaving a tab keeps its scroll position; coming back to it finds it there again.
  const shownTab = useRef(tab);
  shownTab.current = tab;
  const showTab = useCallback((name) => {
    if (name === shownTab.current) return;
    if (bodyRef.current) tabScroll.current.set(shownTab.current, bodyRef.current.scrollTop);
    setTab(name);
  }, []);

  const onOpenSheet = useCallback(() => {
    showTab('Overview');
    setSheet('ready');
  }, [showTab]);

  // Start: read and mark the plan as seen.
  useEffect(() => {
    alive.current = true;
    refresh();
    PageApi.markSeen().catch(() => {});
    let undoDrag = null;
    let gone = false;
    installDragRegions().then(
      (undo) => (gone ? undo() : (undoDrag = undo)),
      () => {},
    );
    return () => {
      gone = true;
      alive.current = false;
      if (undoDrag) undoDrag();
    };
  }, [refresh]);

  useSubscription(subscribeViewChanged, refresh);
  useSubscription(subscribeOpenSheet, onOpenSheet);

  // The timed reads are for a window someone looks at: WebKitGTK marks the page hidden while its
  // window is hidden (closing the main window only hides it), and the timers stop until it is
  // shown again, which reads at once.
  const shown = usePageShown();
  const missedReads = useRef(false);
  useEffect(() => {
    if (!shown) {
      missedReads.current = true;
      return undefined;
    }
    if (missedReads.current) {
      missedReads.current = false;
      refresh();
    }
    const every = setInterval(refresh, VIEW_EVERY_MS);
    return () => clearInterval(every);
  }, [shown, refresh]);

  // While a scan runs, one more timer reads every 1.5 s. It hangs on the flag alone, so the
  // views that arrive during the scan never start a second one.
  const scanning = !!(view && view.scanning);
  useEffect(() => {
    if (!scanning || !shown) return undefined;
    const during = setInterval(refresh, VIEW_WHILE_SCANNING_MS);
    return () => clearInterval(during);
  }, [scanning, shown, refresh]);

  // From the press until the answer the entry is disabled and the page says it is checking: a
  // server that never answers still shows its 15 s of waiting.
  const checkForUpdates = () => {
    setMenuOpen(false);
    if (checking) return;
    setChecking(true);
    noteUpdate('');
    PageApi.checkUpdate().then(
      (reply) => {
        if (!alive.current) return;
        setChecking(false);
        if (reply && reply.newer) {
          setFoundUpdate(reply);
          setUpdateDismissed(false);
        } else if (reply) {
          noteUpdate('Quorvane ' + reply.current + ' is the newest version');
        }
      },
      (error) => {
        if (!alive.current) return;
        setChecking(false);
        noteUpdate(failureText(error));
      },
    );
  };

  const menuEntries = [
    {
      label: 'Export a report…',
      run: () => {
        setMenuOpen(false);
        PageApi.exportReport().then(
          (path) => {
            if (path) flash('Report saved to Downloads');
          },
          () => {},
        );
      },
    },
    {
      label: 'Settings…',
      run: () => {
        setMenuOpen(false);
        setSettingsOpen(true);
      },
    },
    {
      label: 'Privacy…',
      run: () => {
        setMenuOpen(false);
        setPrivacyOpen(true);
      },
    },
    { label: 'Check for Updates…', run: checkForUpdates, disabled: checking },
    null,
    {
      label: 'Quit Quorvane',
      run: () => {
        setMenuOpen(false);
        PageApi.quit().catch(() => {});
      },
    },
  ];

  useLayoutEffect(() => {
    const body = bodyRef.current;
    if (!body) return;
    body.scrollTop = tabScroll.current.get(tab) ?? 0;
    setScrolled(body.scrollTop > 0);
  }, [tab]);

  const welcoming = !!view && !view.welcomed;
  const noticeShown = !!view && view.welcomed && (view.noticeDue || initial.notice);
  let update = null;
  if (!updateDismissed) {
    if (foundUpdate) update = foundUpdate;
    else if (view && view.updateLatest) update = { current: view.version, latest: view.updateLatest };
  }
  const status = statusText(view);
  // The sheets stack in this order, the later over the earlier; what lies under the top one is
  // inert, the toolbar included: nothing under a sheet takes the focus, a key or a click.
  const reviewShown = !!(view && sheet && !noticeShown);
  const settingsShown = !!(view && settingsOpen);
  const sheetsShown = reviewShown + settingsShown + privacyOpen;
  const screenKey = !view ? 'none' : welcoming ? `welcome${step}` : noticeShown ? 'notice' : !view.scannedAt ? 'first' : tab;

  // A sheet that opens (from the tray, say) closes the More menu: the menu is part of the toolbar,
  // which the sheet makes inert.
  const underSheet = sheetsShown > 0;
  useEffect(() => {
    if (underSheet) setMenuOpen(false);
  }, [underSheet]);

  // When the screen changes under the focus (the first look replaces the welcome, the Overview
  // the first look) or a sheet closes whose opener is gone, the focus would fall to the page's
  // body, where the keys reach nothing: it goes to the new screen's heading instead. After the
  // drawing, once a closing sheet's opener has had its turn.
  const landing = `${screenKey}:${sheetsShown}:${menuOpen}`;
  useLayoutEffect(() => {
    queueMicrotask(() => {
      if (!alive.current || (document.activeElement && document.activeElement !== document.body)) return;
      if (document.querySelector('.sheet, [role=menu]')) return;
      focusHeading(bodyRef.current);
    });
  }, [landing]);

  const openPrivacy = () => setPrivacyOpen(true);
  const closeSheet = () => {
    setSheet(null);
    refresh();
  };

  // Until the first view arrives the page knows nothing of the engine: it shows its frame alone,
  // never a screen that may not be true (a first look where none runs, after a reload).
  let screen = null;
  if (!view) {
    screen = null;
  } else if (welcoming) {
    screen = <WelcomeScreen v={view} refresh={refresh} openPrivacy={openPrivacy} step={step} setStep={setStep} />;
  } else if (noticeShown) {
    const onAgree = () =>
      PageApi.agreeNotice().then(() => {
        refresh();
      });
    screen = <NoticeScreen v={view} refresh={refresh} openPrivacy={openPrivacy} onAgree={onAgree} />;
  } else if (!view.scannedAt) {
    screen = <FirstLook view={view} />;
  } else if (tab === 'Overview') {
    screen = <OverviewTab v={view} openSheet={setSheet} flash={flash} />;
  } else if (tab === 'Map') {
    screen = (
      <MapTab
        v={view}
        openSheet={() => {
          showTab('Overview');
          setSheet('ready');
        }}
        showKept
      />
    );
  } else {
    screen = <HistoryTab v={view} />;
  }

  // Before the first view the page shows the tabs only when its address says they were shown (it
  // was loaded again on them): the frame it showed, without its screen.
  const tabsShown = view ? !welcoming && !noticeShown : initial.onTabs;

  // The open tab and sheets live in the page's address too: a page loaded again (after its web
  // process ended, or in the program started again) opens where the user was. The review sheet
  // keeps its own step and choices there.
  useEffect(() => {
    setAddressKeys({
      tab: tabsShown ? tab : null,
      sheet: sheet || null,
      settings: settingsOpen ? '1' : null,
      privacy: privacyOpen ? '1' : null,
    });
  }, [tabsShown, tab, sheet, settingsOpen, privacyOpen]);
  let middle = null;
  if (!view && !tabsShown) {
    middle = null;
  } else if (welcoming) {
    middle = (
      <div class="steplabel" data-drag-region>
        Step {step} of 2
      </div>
    );
  } else if (noticeShown) {
    middle = (
      <div class="steplabel" data-drag-region>
        Before you start
      </div>
    );
  } else {
    middle = (
      <div class="seg" role="tablist" aria-label="Views" onKeyDown={tabKeys(TABS, tab, showTab, (name) => `tab-${name}`)}>
        {TABS.map((name) => (
          <button
            key={name}
            id={`tab-${name}`}
            role="tab"
            aria-selected={tab === name}
            aria-controls="tabpanel"
            tabIndex={tab === name ? 0 : -1}
            class={tab === name ? 'on' : ''}
            onClick={() => showTab(name)}
          >
            {name}
          </button>
        ))}
      </div>
    );
  }

  return (
    <div class="app">
      <div class={scrolled ? 'toolbar scrolled' : 'toolbar'} data-drag-region inert={sheetsShown > 0}>
        <div class="tbl" data-drag-region />
        <div class="mid" data-drag-region>
          {middle}
        </div>
        <div class="tbr" data-drag-region style={welcoming || !(view || tabsShown) ? { visibility: 'hidden' } : undefined}>
          <LookAgain status={status} scanning={scanning} onLook={() => PageApi.scanNow().then(refresh, () => {})} />
          {/* Its tool tip is the page's own (class "btntip"), not the desktop's: the desktop shows a
              tip asked for on the way in even after a quick click opened the menu, over the
              menu's first entry. The page's is never drawn while the menu is open. */}
          <button
            class="iconbtn btntip"
            ref={moreButton}
            data-tip="More"
            aria-label="More"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen(!menuOpen)}
          >
            <MoreIcon />
          </button>
        </div>
      </div>
      {menuOpen && <MoreMenu onClose={() => setMenuOpen(false)} entries={menuEntries} button={moreButton} />}
      <div
        class="body"
        ref={bodyRef}
        inert={sheetsShown > 0}
        onScroll={(e) => setScrolled(e.currentTarget.scrollTop > 0)}
        {...(tabsShown ? { id: 'tabpanel', role: 'tabpanel', 'aria-labelledby': `tab-${tab}` } : {})}
      >
        {checking ? <UpdateNote text="Checking for updates…" /> : updateNote ? <UpdateNote text={updateNote} /> : null}
        {update && !noticeShown && <UpdateCard update={update} onDismiss={() => setUpdateDismissed(true)} />}
        {screen}
      </div>
      {reviewShown && (
        <ReviewSheet v={view} focus={sheet} onClose={closeSheet} refresh={refresh} flash={flash} covered={settingsShown || privacyOpen} />
      )}
      {settingsShown && <SettingsSheet v={view} onClose={() => setSettingsOpen(false)} refresh={refresh} covered={privacyOpen} />}
      {privacyOpen && (
        <PrivacySheet onClose={() => setPrivacyOpen(false)} dataFolder={view ? view.dataFolder : undefined} home={view ? view.home : undefined} />
      )}
      <Toast text={toast} />
    </div>
  );
}
