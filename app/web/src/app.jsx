// The page script proper, loaded by main.jsx: both windows run it, and the page's address says
// which one.
import { render } from 'preact';
import { inShell } from './api.js';
import { addressKey } from './lib/query.js';
import { MainWindowPage } from './pages/MainWindowPage.jsx';
import { PopoverPage } from './pages/PopoverPage.jsx';

const root = document.getElementById('root');
if (addressKey('window') === 'popover') {
  document.body.classList.add('popover-body');
  // A preview in a browser is drawn at the popover's width; the shell's window already has it.
  if (!inShell()) root.style.width = '340px';
  // The shell gives the popover a page of its own with nothing drawn ahead; a preview on the main
  // window's page drops the main window's first look.
  root.replaceChildren();
  render(<PopoverPage />, root);
} else {
  // Its first drawing is on screen already (see firstDrawing.jsx), and its first view is being
  // read (main.jsx): the first render takes the drawing's elements over and changes only what
  // differs.
  render(<MainWindowPage />, root);
}
