// The page protocol client: the only way the screens talk to the application.
//
// Inside the shell every PageApi method calls a command through the shell's page-side modules,
// which are loaded on first use. Outside the shell (a page opened for preview) nothing is sent:
// every method resolves at once with a fixed stub result, getView reads the demonstration view
// from window.__QV_DEMO__, and the subscriptions do nothing. The screens run the same code in
// both cases.

import protocol from './commands.json';
import { rememberHome } from './lib/format.js';

// The name of the object the shell injects; src/shell/core.js holds the same name, and a test
// keeps the two equal. It is repeated here so that the check does not load the module.
const SHELL_OBJECT = '__quorvane';

export function inShell() {
  return typeof window !== 'undefined' && window[SHELL_OBJECT] != null;
}

// Each module is loaded once and then reused; a load that failed is tried again next time.
function loader(load) {
  let pending = null;
  return () => {
    if (!pending) {
      pending = load().catch((error) => {
        pending = null;
        throw error;
      });
    }
    return pending;
  };
}

const loadCore = loader(() => import('./shell/core.js'));
const loadEvent = loader(() => import('./shell/event.js'));
const loadWindow = loader(() => import('./shell/window.js'));
const loadDpi = loader(() => import('./shell/dpi.js'));

export function callCommand(name, args) {
  return loadCore().then((core) => (args === undefined ? core.invoke(name) : core.invoke(name, args)));
}

function queryKey(key) {
  if (typeof window === 'undefined' || !window.location) return null;
  return new URLSearchParams(window.location.search).get(key);
}

// Outside the shell a method gives its table's preview value; these two answer from their
// arguments or the page's address instead.
const previewFunctions = {
  clean: (ids) => ids,
  fullDiskAccess: () => queryKey('fda') === '1',
};

function previewOf({ method, preview }) {
  if (previewFunctions[method]) return previewFunctions[method];
  // A copy each time, so a page that changes its result changes no later one.
  return () => (preview === undefined ? undefined : structuredClone(preview));
}

function commandMethod(command, keys, preview) {
  return (...params) => {
    if (!inShell()) return Promise.resolve(preview(...params));
    if (keys.length === 0) return callCommand(command);
    const args = {};
    keys.forEach((key, i) => {
      args[key] = params[i];
    });
    return callCommand(command, args);
  };
}

// Sets the page's own window to its current inner width by height, both in page pixels: the shell
// turns them into window pixels, as many as the desktop's text size zooms the page by.
function fitHeight(height) {
  if (!inShell()) return Promise.resolve();
  return Promise.all([loadWindow(), loadDpi()]).then(([win, dpi]) =>
    win.getCurrentWindow().setSize(new dpi.LogicalSize(window.innerWidth, height)),
  );
}

export const PageApi = Object.freeze({
  ...Object.fromEntries(
    protocol.commands
      .filter((entry) => entry.method)
      .map((entry) => [entry.method, commandMethod(entry.name, (entry.args ?? []).map(([key]) => key), previewOf(entry))]),
  ),
  fitHeight,
});

// The view names the home folder, which shortPath writes as "~".
function noteHome(view) {
  if (view != null && typeof view === 'object' && 'home' in view) rememberHome(view.home);
  return view;
}

// The read of the view under way, and the one read that follows it.
let viewRead = null;
let nextViewRead = null;

// The current view (engine::View as JSON), or null when there is none.
//
// One read is under way at a time: a large view is megabytes of JSON, and a burst of changes
// would otherwise queue one whole reply per change. A read asked while one is under way waits
// for one more read that starts after it, shared by everyone who asked meanwhile, so each
// caller still gets a view read after it asked.
// A read started before anyone asked, for the first getView to take (primeView).
let primedRead = null;

// Starts the page's first view read at once, before the page is first drawn: the page draws
// without a view while the read is under way, rather than asking only once that drawing is done.
// The first getView takes this read (it started a moment before that caller asked: both happen
// as the page starts); every later one reads as ever. Only inside the shell, and only while no
// read is under way.
export function primeView() {
  if (inShell() && viewRead == null && primedRead == null) primedRead = getView();
}

export function getView() {
  if (primedRead != null) {
    const primed = primedRead;
    primedRead = null;
    return primed;
  }
  if (!inShell()) {
    const demo = typeof window === 'undefined' ? null : window.__QV_DEMO__;
    return Promise.resolve(demo == null ? null : noteHome(demo));
  }
  if (viewRead == null) {
    viewRead = callCommand('get_view')
      .then(noteHome)
      .finally(() => {
        viewRead = null;
      });
    return viewRead;
  }
  if (nextViewRead == null) {
    nextViewRead = viewRead
      .catch(() => {})
      .then(() => {
        nextViewRead = null;
        return getView();
      });
  }
  return nextViewRead;
}

const ignore = () => {};

function subscribe(event, handler) {
  return loadEvent().then((events) => events.listen(event, handler));
}

export function subscribeViewChanged(callback) {
  if (!inShell()) return Promise.resolve(ignore);
  return subscribe('view-changed', () => callback());
}

export function subscribeOpenSheet(callback) {
  if (!inShell()) return Promise.resolve(ignore);
  return subscribe('open-sheet', () => callback());
}

// handler holds start(id), line(id, line), done(outcome) and freed(id, freed, done).
export function subscribeCleanEvents(handler) {
  if (!inShell()) return Promise.resolve(ignore);
  const parts = [
    subscribe('clean-start', ({ payload }) => handler.start(payload)),
    subscribe('clean-line', ({ payload }) => handler.line(payload.id, payload.line)),
    subscribe('clean-done', ({ payload }) => handler.done(payload)),
    subscribe('clean-freed', ({ payload }) => handler.freed(payload.id, payload.freed, payload.done)),
  ];
  return Promise.allSettled(parts).then((results) => {
    const stops = results.filter((r) => r.status === 'fulfilled').map((r) => r.value);
    const failed = results.find((r) => r.status === 'rejected');
    if (failed) {
      // Leave no half-made subscription behind.
      stops.forEach((stop) => stop());
      throw failed.reason;
    }
    return () => stops.forEach((stop) => stop());
  });
}

// Starts the shell's handling of the page's drag regions (a no-op outside the shell).
export function installDragRegions() {
  if (!inShell()) return Promise.resolve(ignore);
  return loadWindow().then((win) => win.installDragRegions(document));
}

// The text of a failed call, for the toast.
export function failureText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}
