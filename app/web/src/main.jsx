// The page script's entry, kept small. The main window's page holds its first drawing already
// (firstDrawing.jsx), but WebKit runs a page's script as soon as the page is parsed and draws
// nothing before it has run, and the page script proper (app.jsx) takes tens of milliseconds to
// parse and run: it is run once that first drawing is on screen. The main window's first view is asked for before that, so it arrives while the
// drawing is made.
//
// Both windows' pages share one web process, and the popover's page is loaded first. Hidden when
// the program starts, it runs its script proper only a second later (or as soon as it is shown),
// so that script is not run in the way of the main window's first drawing and its welcome.
import { primeView } from './api.js';
import { addressKey } from './lib/query.js';
import './styles.css';

// How long a shown page waits for its first frame at most, should none come.
const FRAME_AT_MOST_MS = 200;
// How long a hidden page leaves the web process to the main window.
const HIDDEN_WAITS_MS = 1000;

function firstDrawingShown() {
  return new Promise((resolve) => {
    // The frame's callbacks run before it is drawn; the timer runs after.
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, FRAME_AT_MOST_MS);
  });
}

function shownOrLater() {
  return new Promise((resolve) => {
    const done = () => {
      document.removeEventListener('visibilitychange', done);
      resolve();
    };
    document.addEventListener('visibilitychange', done);
    setTimeout(done, HIDDEN_WAITS_MS);
  });
}

const popover = addressKey('window') === 'popover';
if (!popover) primeView();
let ready;
if (document.visibilityState === 'hidden') ready = shownOrLater();
else ready = popover ? Promise.resolve() : firstDrawingShown();
ready.then(() => import('./app.jsx'));
