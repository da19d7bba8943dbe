import { act, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { describe, expect, it, vi } from 'vitest';
import { deferred, flush, screenTests } from '../testing/screens.js';
import { makeEmptyView } from '../testing/fixtures.js';
import { WelcomeScreen, welcomeHeight } from './Welcome.jsx';

let fake = null;
const fakeShell = screenTests();

const firstRun = makeEmptyView({ welcomed: false, noticeDue: true });
const resumed = makeEmptyView({ welcomed: false, noticeDue: false });

// The welcome as the main window page holds it: the step lives outside.
function draw(view, { step = 1, replies = {}, search = '', refresh = vi.fn(), openPrivacy = vi.fn() } = {}) {
  if (search) window.history.replaceState(null, '', '/index.html' + search);
  fake = fakeShell({ view, replies });
  const steps = [];
  function Host({ v }) {
    const [s, setS] = useState(step);
    steps.push(s);
    return <WelcomeScreen v={v} refresh={refresh} openPrivacy={openPrivacy} step={s} setStep={setS} />;
  }
  const result = render(<Host v={view} />);
  return { ...result, c: result.container, refresh, openPrivacy, steps, rerender: (v) => result.rerender(<Host v={v} />) };
}

const commands = () => fake.calls.map((m) => m.cmd);
const sizes = () => fake.calls.filter((m) => m.cmd === 'window:set_size').map((m) => m.args.height);
const button = (name) => screen.getByRole('button', { name });
const cards = (c) =>
  [...c.querySelectorAll('.ways .way')].map((w) => `${w.classList.contains('on') ? '*' : ''}${w.querySelector('.t').textContent}${w.querySelector('.rec') ? ' (' + w.querySelector('.rec').textContent + ')' : ''}`);
const alsoRows = (c) => [...c.querySelectorAll('.detail')].at(-1).querySelectorAll('.arow');

describe('window height', () => {
  it.each([
    [776, 860],
    [2000, 860],
    [336, 420],
    [0, 420],
    [500, 584],
    [500.2, 585],
  ])('content of %s px gives %s', (content, height) => {
    expect(welcomeHeight(content)).toBe(height);
  });

  it('waits for the faces that are loading, then is asked for once they are in', async () => {
    let loaded;
    const ready = new Promise((resolve) => (loaded = resolve));
    Object.defineProperty(document, 'fonts', { configurable: true, value: { status: 'loading', ready } });
    try {
      draw(firstRun, { replies: { notifications_on: false } });
      await flush();
      expect(sizes()).toEqual([]);
      await act(async () => loaded());
      await flush();
      expect(sizes()).toEqual([420]);
    } finally {
      delete document.fonts;
    }
  });

  it('is asked for after the first drawing and when step, mode or agreement change, not for other changes', async () => {
    const { c } = draw(firstRun, { replies: { notifications_on: false } });
    await flush();
    expect(sizes()).toEqual([420]);
    fireEvent.click(c.querySelector('.way'));
    await flush();
    fireEvent.click(screen.getByRole('checkbox'));
    await flush();
    expect(sizes()).toEqual([420, 420, 420]);
    fireEvent.click(button('Continue'));
    await flush();
    expect(sizes()).toHaveLength(4);
    // Turning notifications on draws again without resizing.
    fireEvent.click(button('Turn on'));
    await flush();
    expect(c.querySelector('.state.ok')).not.toBeNull();
    expect(sizes()).toHaveLength(4);
  });
});

describe('step 1', () => {
  it('offers the three modes with Full Disk Access chosen, and Continue only once agreed', async () => {
    const { c, openPrivacy } = draw(firstRun);
    await flush();
    expect(c.querySelector('h1').textContent).toBe('Welcome to Quorvane');
    expect(c.querySelector('h1 img.h1icon').getAttribute('alt')).toBe('');
    expect(cards(c)).toEqual(['Folder by folder', '*Full Disk Access (Suggested)', 'Basic mode']);
    expect(c.querySelector('.way.on .x').textContent).toBe(
      'Grant permission once and Quorvane may look in every folder of your home. You can turn this off any time in its permission window.',
    );
    expect(c.querySelector('.ways').getAttribute('role')).toBe('radiogroup');
    expect(c.querySelector('.ways').getAttribute('aria-label')).toBe('Where Quorvane can look');
    expect([...c.querySelectorAll('.lead')].at(-1).textContent).toMatch(/opt in to check automatically in the next step\.$/);
    expect(c.querySelector('.risk b').textContent).toBe('Use at your own risk.');
    fireEvent.click(screen.getByText('View what Quorvane reads and keeps'));
    expect(openPrivacy).toHaveBeenCalledTimes(1);

    expect(button('Continue').disabled).toBe(true);
    fireEvent.click(screen.getByText('I agree'));
    expect(screen.getByRole('checkbox').getAttribute('aria-checked')).toBe('true');
    expect(c.querySelector('.checkrow .cb.on [data-icon="CheckIcon"]')).not.toBeNull();
    expect(button('Continue').disabled).toBe(false);
    fireEvent.click(c.querySelector('.way'));
    expect(cards(c)[0]).toBe('*Folder by folder');
    expect(c.querySelector('.way').getAttribute('aria-checked')).toBe('true');
  });

  it('with the notice already agreed, "I agree" is ticked', async () => {
    draw(resumed);
    await flush();
    expect(button('Continue').disabled).toBe(false);
  });

  it('Continue stores the agreement, then moves to step 2; a failure is shown and nothing moves', async () => {
    const agree = deferred();
    const { c, steps } = draw(firstRun, { replies: { agree_notice: () => agree.promise } });
    await flush();
    fireEvent.click(screen.getByText('I agree'));
    fireEvent.click(button('Continue'));
    await flush();
    expect(commands()).toContain('agree_notice');
    expect(steps.at(-1)).toBe(1);
    agree.reject(new Error('disk I/O error'));
    await flush();
    expect(steps.at(-1)).toBe(1);
    expect(c.querySelector('.wnav .err').textContent).toBe('disk I/O error');
    expect(button('Continue').disabled).toBe(false);
  });

  it.each([
    ['?mode=basic', 'Basic mode'],
    ['?mode=folders', 'Folder by folder'],
    ['?mode=elsewhere', 'Full Disk Access'],
  ])('the address %s chooses %s', async (search, chosen) => {
    const { c } = draw(firstRun, { search });
    await flush();
    expect(c.querySelector('.way.on .t').textContent).toBe(chosen);
  });
});

describe('step 2', () => {
  it.each([
    ['folders', 'Choose the folders to review', 5, false],
    ['full', 'Turn on Full Disk Access', 0, true],
    ['basic', 'Basic mode', 0, false],
  ])('mode %s: heading %s, its access card', async (mode, heading, areaRows, panel) => {
    const { c } = draw(resumed, { step: 2, search: `?mode=${mode}`, replies: { full_disk_access: false } });
    await flush();
    expect(c.querySelector('h2').textContent).toBe(heading);
    const card = c.querySelector('.card.detail');
    expect(card.querySelectorAll('.arow')).toHaveLength(areaRows);
    expect(card.querySelector('.steps') !== null).toBe(panel);
    if (mode === 'basic') expect(card.querySelector('.note').textContent).toMatch(/^Quorvane stays out of Desktop, Documents, Downloads, cloud folders/);
    if (mode === 'folders') expect(card.querySelector('.note').textContent).toMatch(/^Press Allow to grant access/);
    expect(c.querySelector('.k.also').textContent).toBe('Also');
    expect([...alsoRows(c)].map((r) => r.querySelector('.t').textContent)).toEqual(['Notifications', 'Open at login', 'Check for updates']);
  });

  it('in mode full, the grant reads the view again and the heading turns to "Ready for a first look"', async () => {
    const { c, refresh, rerender } = draw(resumed, { step: 2, replies: { full_disk_access: true } });
    await flush();
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(c.querySelector('.granted')).not.toBeNull();
    rerender(makeEmptyView({ welcomed: false, noticeDue: false, access: { full: true } }));
    expect(c.querySelector('h2').textContent).toBe('Ready for a first look');
  });

  it('notifications: "Turn on" enables them and shows "On"; a failure is shown and the button stays', async () => {
    let fail = true;
    const { c } = draw(resumed, {
      step: 2,
      search: '?mode=basic',
      replies: {
        notifications_on: false,
        enable_notifications: () => {
          if (fail) throw new Error('no notification server');
        },
      },
    });
    await flush();
    fireEvent.click(button('Turn on'));
    await flush();
    expect(alsoRows(c)[0].querySelector('.err').textContent).toBe('no notification server');
    fail = false;
    fireEvent.click(button('Turn on'));
    await flush();
    expect(fake.calls.filter((m) => m.cmd === 'enable_notifications').map((m) => m.args)).toEqual([{ on: true }, { on: true }]);
    expect(alsoRows(c)[0].querySelector('.state.ok').textContent).toBe('On');
    expect(alsoRows(c)[0].querySelector('.err')).toBeNull();
  });

  it('notifications already on show "On" without a button', async () => {
    const { c } = draw(resumed, { step: 2, search: '?mode=basic', replies: { notifications_on: true } });
    await flush();
    expect(alsoRows(c)[0].querySelector('button')).toBeNull();
    expect(alsoRows(c)[0].querySelector('.state.ok').textContent).toBe('On');
  });

  it('the daily check starts from the stored setting and writes it at each click, moving after the reply', async () => {
    const reply = deferred();
    let fail = false;
    const view = makeEmptyView({ welcomed: false, noticeDue: false, settings: { autoUpdate: true } });
    const { c } = draw(view, {
      step: 2,
      search: '?mode=basic',
      replies: {
        set_setting: () => {
          if (fail) throw new Error('database is locked');
          return reply.promise;
        },
      },
    });
    await flush();
    const daily = () => alsoRows(c)[2].querySelector('.sw');
    expect(daily().getAttribute('aria-checked')).toBe('true');
    fireEvent.click(daily());
    await flush();
    expect(daily().classList.contains('on')).toBe(true);
    reply.resolve(null);
    await flush();
    expect(daily().classList.contains('on')).toBe(false);
    fail = true;
    fireEvent.click(daily());
    await flush();
    expect(daily().classList.contains('on')).toBe(false);
    expect(alsoRows(c)[2].querySelector('.err').textContent).toBe('database is locked');
    expect(fake.calls.filter((m) => m.cmd === 'set_setting').map((m) => m.args)).toEqual([
      { key: 'auto_update', value: '0' },
      { key: 'auto_update', value: '1' },
    ]);
  });

  it('"Back" returns to step 1 keeping the mode and the agreement', async () => {
    const { c } = draw(resumed, { step: 2, search: '?mode=basic' });
    await flush();
    fireEvent.click(button('Back'));
    await flush();
    expect(cards(c)[2]).toBe('*Basic mode');
    expect(screen.getByRole('checkbox').getAttribute('aria-checked')).toBe('true');
  });
});

describe('take the first look', () => {
  it('sizes the window to 640, then finishes the welcome with the mode and login choice, then reads; once', async () => {
    const finish = deferred();
    const { c, refresh } = draw(resumed, { step: 2, search: '?mode=folders', replies: { finish_welcome: () => finish.promise } });
    await flush();
    const login = alsoRows(c)[1].querySelector('.sw');
    expect(login.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(login);
    expect(login.getAttribute('aria-checked')).toBe('false');
    fake.calls.length = 0;
    fireEvent.click(button('Take the first look'));
    fireEvent.click(button('Take the first look'));
    await flush();
    expect(button('Take the first look').disabled).toBe(true);
    expect(fake.calls.filter((m) => m.cmd !== 'get_view')).toEqual([
      { cmd: 'window:set_size', args: { width: window.innerWidth, height: 640 } },
      { cmd: 'finish_welcome', args: { mode: 'folders', login: false } },
    ]);
    expect(refresh).not.toHaveBeenCalled();
    finish.resolve(null);
    await flush();
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(button('Take the first look').disabled).toBe(true);
    // Nothing about the login item is stored before the first look.
    expect(commands()).not.toContain('set_autostart');
  });

  it('a failed finish is shown and the button works again', async () => {
    let fail = true;
    const { c, refresh } = draw(resumed, {
      step: 2,
      replies: {
        full_disk_access: false,
        finish_welcome: () => {
          if (fail) throw new Error('database is locked');
        },
      },
    });
    await flush();
    fireEvent.click(button('Take the first look'));
    await flush();
    expect(c.querySelector('.wnav .err').textContent).toBe('database is locked');
    expect(button('Take the first look').disabled).toBe(false);
    expect(refresh).not.toHaveBeenCalled();
    fail = false;
    fireEvent.click(button('Take the first look'));
    await flush();
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(fake.calls.filter((m) => m.cmd === 'finish_welcome').map((m) => m.args)).toEqual([
      { mode: 'full', login: true },
      { mode: 'full', login: true },
    ]);
  });
});

describe('outside the shell', () => {
  it('asks for no height, reads notifications as off and finishes at once', async () => {
    const refresh = vi.fn();
    render(<WelcomeScreen v={resumed} refresh={refresh} openPrivacy={() => {}} step={2} setStep={() => {}} />);
    await flush();
    expect(screen.getByRole('button', { name: 'Turn on' })).not.toBeNull();
    fireEvent.click(button('Take the first look'));
    await flush();
    expect(refresh).toHaveBeenCalledTimes(1);
  });
});

describe('by the keyboard', () => {
  it('the mode cards are one radio group: one Tab stop, arrows choose and move round, names are the titles', async () => {
    const { c } = draw(firstRun);
    await flush();
    const radios = () => [...c.querySelectorAll('[role=radio]')];
    const chosen = () => c.querySelector('.way.on .t').textContent;
    expect(radios().map((r) => r.tabIndex)).toEqual([-1, 0, -1]);
    expect(radios().map((r) => document.getElementById(r.getAttribute('aria-labelledby')).textContent)).toEqual([
      'Folder by folder',
      'Full Disk Access',
      'Basic mode',
    ]);
    radios()[1].focus();
    fireEvent.keyDown(document.activeElement, { key: 'ArrowDown' });
    await flush();
    expect([chosen(), document.activeElement]).toEqual(['Basic mode', radios()[2]]);
    fireEvent.keyDown(document.activeElement, { key: 'ArrowRight' });
    await flush();
    expect([chosen(), document.activeElement]).toEqual(['Folder by folder', radios()[0]]);
    fireEvent.keyDown(document.activeElement, { key: 'ArrowUp' });
    await flush();
    expect([chosen(), document.activeElement]).toEqual(['Basic mode', radios()[2]]);
    expect(radios().map((r) => r.tabIndex)).toEqual([-1, -1, 0]);
  });

  it('a new step takes the focus on its heading, and "Take the first look" takes no early or repeated key', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const { c } = draw(firstRun, { search: '?mode=basic' });
      await flush();
      fireEvent.click(screen.getByText('I agree'));
      fireEvent.click(button('Continue'));
      await flush();
      expect([document.activeElement.tagName, document.activeElement.textContent]).toEqual(['H2', 'Basic mode']);
      const start = button('Take the first look');
      expect(fireEvent.keyDown(start, { key: 'Enter' })).toBe(false);
      vi.advanceTimersByTime(1000);
      expect(fireEvent.keyDown(start, { key: 'Enter', repeat: true })).toBe(false);
      expect(fireEvent.keyDown(start, { key: 'Enter' })).toBe(true);
      fireEvent.click(button('Back'));
      await flush();
      expect(document.activeElement.tagName).toBe('H1');
      expect(c.querySelector('.wnav')).not.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('a double-click on "Continue"', () => {
  // The second click lands on whatever stands in step 2: it starts no look, asks for no access
  // and opens no permission window, whether the desktop counted it as the second (detail 2) or
  // it came later than the double-click time (450 ms, or a slow hand's 700 ms and more, short of a
  // second).
  const acting = ['finish_welcome', 'request_access', 'ask_again', 'open_full_disk_access'];
  it.each([
    ['folders', 100, 2],
    ['folders', 450, 1],
    ['full', 250, 2],
    ['full', 450, 1],
    ['basic', 250, 2],
    ['basic', 450, 1],
    ['folders', 700, 1],
    ['full', 950, 1],
  ])('in %s mode, %s ms apart, does nothing on step 2', async (mode, gap, detail) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const { c } = draw(firstRun, { search: `?mode=${mode}` });
      await flush();
      fireEvent.click(screen.getByText('I agree'));
      vi.advanceTimersByTime(1_000);
      fireEvent.click(button('Continue'), { detail: 1 });
      await flush();
      expect(c.querySelector('h2')).not.toBeNull();
      vi.advanceTimersByTime(gap);
      const pressable = [...c.querySelectorAll('button.btn')].filter((b) => b.textContent !== 'Back');
      expect(pressable.length).toBeGreaterThan(0);
      for (const b of pressable) fireEvent.click(b, { detail });
      await flush();
      expect(commands().filter((cmd) => acting.includes(cmd))).toEqual([]);
      vi.advanceTimersByTime(1_000);
      fireEvent.click(button('Take the first look'), { detail: 1 });
      await flush();
      expect(commands().filter((cmd) => acting.includes(cmd))).toEqual(['finish_welcome']);
    } finally {
      vi.useRealTimers();
    }
  });
});
