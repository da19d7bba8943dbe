// The page script's entry: both windows load the same page, and its address says which one.
import { render } from 'preact';
import { firstView, inShell } from './api.js';
import { addressKey } from './lib/query.js';
import { MainWindowPage } from './pages/MainWindowPage.jsx';
import { PopoverPage } from './pages/PopoverPage.jsx';
import './styles.css';

// How long the main window stays blank for its first view at most; a slower read draws the
// first look until the view arrives.
const FIRST_VIEW_WAIT_MS = 1000;

const root = document.getElementById('root');
if (addressKey('window') === 'popover') {
  document.body.classList.add('popover-body');
  // A preview in a browser is drawn at the popover's width; the shell's window already has it.
  if (!inShell()) root.style.width = '340px';
  render(<PopoverPage />, root);
} else if (inShell()) {
  // Drawn once, from the view, rather than first without it.
  firstView(FIRST_VIEW_WAIT_MS).then((view) => render(<MainWindowPage firstView={view} />, root));
} else {
  render(<MainWindowPage />, root);
}
