import { fireEvent, render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { flush, pass, screenTests } from '../testing/screens.js';
import { makeEmptyView, makeView } from '../testing/fixtures.js';
import { WelcomeScreen } from '../pages/Welcome.jsx';
import { AccessList, REQUEST_PAUSE_MS } from './AccessRows.jsx';
import { FullDiskAccessPanel, POLL_MS } from './FdaPanel.jsx';

const fakeShell = screenTests();
const said = (c) => [...c.querySelectorAll('[role=status][aria-live=polite]')].map((s) => s.textContent).join('|');
const byText = (c, text) => [...c.querySelectorAll('button')].find((b) => b.textContent === text);

// Each case: draws the screen, presses the control (which keeps the focus, as a key press or a
// click in WebKitGTK leaves it), lets the answer arrive, and names what must hold the focus then.
const cases = [
  {
    name: 'a folder\'s "Allow" gives way to "Allowed"',
    draw: () => {
      fakeShell({ replies: { request_access: () => 'allowed' } });
      return render(<AccessList v={makeView()} refresh={() => {}} />).container;
    },
    control: (c) => c.querySelector('.arow[data-key="desktop"] button'),
    wait: REQUEST_PAUSE_MS,
    focused: (el) => [el.textContent, el.closest('.arow').dataset.key],
    expected: ['Allowed', 'desktop'],
    words: 'Desktop: Allowed',
  },
  {
    name: 'a folder\'s "Allow" gives way to "Denied" and "Ask again"',
    draw: () => {
      fakeShell({ replies: { request_access: () => 'denied' } });
      return render(<AccessList v={makeView()} refresh={() => {}} />).container;
    },
    control: (c) => c.querySelector('.arow[data-key="cloud"] button'),
    wait: REQUEST_PAUSE_MS,
    focused: (el) => [el.textContent, el.closest('.arow').dataset.key],
    expected: ['Ask again', 'cloud'],
    words: 'Cloud folders: Denied',
  },
  {
    name: '"Open Permission Window" gives way to "Full Disk Access is on"',
    draw: () => {
      let n = 0;
      fakeShell({ replies: { full_disk_access: () => n++ > 0 } });
      return render(<FullDiskAccessPanel />).container;
    },
    control: (c) => byText(c, 'Open Permission Window'),
    wait: POLL_MS,
    focused: (el) => [el.textContent],
    expected: ['Full Disk Access is on'],
    words: 'Full Disk Access is on',
  },
  {
    name: 'notifications\' "Turn on" gives way to "On"',
    draw: () => {
      fakeShell({ replies: { notifications_on: false, enable_notifications: null } });
      const v = makeEmptyView({ welcomed: false, noticeDue: false });
      window.history.replaceState(null, '', '/index.html?mode=basic');
      return render(<WelcomeScreen v={v} refresh={() => {}} openPrivacy={() => {}} step={2} setStep={() => {}} />).container;
    },
    control: (c) => byText(c, 'Turn on'),
    wait: 0,
    focused: (el) => [el.textContent],
    expected: ['On'],
    words: 'Notifications are on',
  },
];

describe('the focus follows a control that its answer replaced', () => {
  it.each(cases)('$name: the focus goes to it and it is said', async ({ draw, control, wait, focused, expected, words }) => {
    vi.useFakeTimers();
    const c = draw();
    await flush();
    const button = control(c);
    button.focus();
    vi.advanceTimersByTime(1_000);
    fireEvent.click(button, { detail: 1 });
    await pass(wait);
    await flush();
    expect(document.activeElement).not.toBe(document.body);
    expect(focused(document.activeElement)).toEqual(expected);
    expect(said(c)).toContain(words);
  });

  it('leaves the focus where the user moved it meanwhile', async () => {
    vi.useFakeTimers();
    fakeShell({ replies: { request_access: () => 'allowed' } });
    const c = render(<AccessList v={makeView()} refresh={() => {}} />).container;
    const allow = c.querySelector('.arow[data-key="desktop"] button');
    allow.focus();
    vi.advanceTimersByTime(1_000);
    fireEvent.click(allow, { detail: 1 });
    const other = document.createElement('button');
    document.body.appendChild(other);
    other.focus();
    await pass(REQUEST_PAUSE_MS);
    expect(document.activeElement).toBe(other);
    other.remove();
  });
});
