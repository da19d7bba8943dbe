// The page script's entry: both windows load the same page, and its address says which one.
import { render } from 'preact';
import { inShell, primeView } from './api.js';
import { addressKey } from './lib/query.js';
import { MainWindowPage } from './pages/MainWindowPage.jsx';
import { PopoverPage } from './pages/PopoverPage.jsx';
import './styles.css';

const root = document.getElementById('root');
if (addressKey('window') === 'popover') {
  document.body.classList.add('popover-body');
  // A preview in a browser is drawn at the popover's width; the shell's window already has it.
  if (!inShell()) root.style.width = '340px';
  render(<PopoverPage />, root);
} else {
  // Its first view is read while its first drawing is made.
  primeView();
  render(<MainWindowPage />, root);
}
