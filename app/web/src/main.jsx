// The page script's entry, kept small. The main window's page holds its first drawing already
// (firstDrawing.jsx), but WebKit draws nothing while a script runs, and the page script proper
// (app.jsx) takes tens of milliseconds to parse and run: it is loaded once that first drawing
// is on screen. The main window's first view is asked for before that, so it arrives while the
// drawing is made. A hidden page (the popover, when the program starts) is drawn on no screen
// and waits for nothing.
import { primeView } from './api.js';
import { addressKey } from './lib/query.js';
import './styles.css';

// How long a shown page waits for its first frame at most, should none come.
const FRAME_AT_MOST_MS = 200;

function firstDrawingShown() {
  return new Promise((resolve) => {
    if (document.visibilityState === 'hidden') {
      resolve();
      return;
    }
    // The frame's callbacks run before it is drawn; the timer runs after.
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, FRAME_AT_MOST_MS);
  });
}

if (addressKey('window') !== 'popover') primeView();
firstDrawingShown().then(() => import('./app.jsx'));
