import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { flush, pass, screenTests } from '../testing/screens.js';
import { NOW, makeEmptyView, makeView, views } from '../testing/fixtures.js';
import { MainWindowPage } from '../pages/MainWindowPage.jsx';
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

describe('"Look again", pressed by a key', () => {
  // The button is disabled while the look runs: the engine drops the focus from it (WebKit at its
  // next drawing; jsdom keeps it there, disabled), so either way it must move on by itself.
  it('hands the focus to the status while the look runs, leaves it on what the look left, and says so', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW * 1000);
    const shell = fakeShell({
      view: views.overview,
      replies: {
        scan_now: () => {
          shell.setView(views.scanning);
          return null;
        },
      },
    });
    const c = render(<MainWindowPage />).container;
    await flush();
    const look = screen.getByLabelText('Look again');
    const status = c.querySelector('.tbr .status');
    look.focus();
    fireEvent.click(look, { detail: 0 });
    await flush();
    expect([look.disabled, document.activeElement, status.textContent]).toEqual([true, status, 'Looking at ~/.cache']);
    expect(said(c)).toContain('Looking again');
    shell.setView(makeView({ scannedAt: NOW }));
    shell.emit('view-changed');
    await flush();
    expect([look.disabled, document.activeElement, status.textContent]).toEqual([false, status, 'last look just now']);
    expect(said(c)).toContain('Look finished, last look just now');
    // The status's time moves on; what was said stays put.
    vi.setSystemTime((NOW + 600) * 1000);
    shell.emit('view-changed');
    await flush();
    expect([status.textContent, said(c)]).toEqual(['last look 10 min ago', 'Look finished, last look just now']);
  });
});
