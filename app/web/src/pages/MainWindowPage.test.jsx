import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell.js';
import { NOW, hostile, makeView, views } from '../testing/fixtures.js';
import { MainWindowPage } from './MainWindowPage.jsx';

// The inputs the main page hands to its screens and sheets, as those receive them. Each has
// tests of its own; here each only records its inputs and marks where it is drawn.
const slotProps = vi.hoisted(() => ({}));
const recorder = vi.hoisted(() => (name, sheet) => async () => {
  const { h } = await import('preact');
  return {
    [name]: (props) => {
      slotProps[name] = props;
      return h('div', sheet ? { class: 'sheet', 'data-slot': name } : { 'data-slot': name });
    },
  };
});
vi.mock('./Welcome.jsx', recorder('WelcomeScreen', false));
vi.mock('./NoticeScreen.jsx', recorder('NoticeScreen', false));
vi.mock('./SettingsSheet.jsx', recorder('SettingsSheet', true));
vi.mock('./PrivacySheet.jsx', recorder('PrivacySheet', true));
// The review sheet and the Map tab have tests of their own; here they only record their inputs.
vi.mock('./ReviewSheet.jsx', async () => {
  const { h } = await import('preact');
  return {
    ReviewSheet: (props) => {
      slotProps.ReviewSheet = props;
      return h('div', { class: 'sheet', 'data-slot': 'ReviewSheet' });
    },
  };
});
vi.mock('./MapTab.jsx', async () => {
  const { h } = await import('preact');
  return {
    MapTab: (props) => {
      slotProps.MapTab = props;
      return h('div', { 'data-slot': 'MapTab' });
    },
  };
});

let fake = null;

beforeAll(async () => {
  // Loaded once here, so the page's own loads resolve at once, also under fake timers.
  await Promise.all([import('../shell/core.js'), import('../shell/event.js'), import('../shell/window.js'), import('../shell/dpi.js')]);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  if (fake) fake.remove();
  fake = null;
  delete window.__QV_DEMO__;
  window.history.replaceState(null, '', '/');
  for (const key of Object.keys(slotProps)) delete slotProps[key];
});

function at(search) {
  window.history.replaceState(null, '', '/index.html' + search);
}

function draw(view, { search = '', replies = {}, shell = true } = {}) {
  if (search) at(search);
  if (shell) fake = installFakeShell({ view, replies });
  else if (view) window.__QV_DEMO__ = view;
  return render(<MainWindowPage />).container;
}

const slot = (c) => c.querySelector('[data-slot]')?.dataset.slot ?? null;
const middle = (c) => c.querySelector('.toolbar .mid').textContent;
const tabs = (c) => [...c.querySelectorAll('.seg button')].map((b) => (b.classList.contains('on') ? `[${b.textContent}]` : b.textContent));
const toast = (c) => c.querySelector('.toast')?.textContent ?? null;
// The place of an update check's answer, above the screen.
const updateNote = (c) => c.querySelector('.update-note')?.textContent ?? null;

async function loaded(c) {
  await waitFor(() => expect(fake.count('get_view')).toBeGreaterThan(0));
  await act(async () => {});
  return c;
}

describe('which screen shows', () => {
  it.each([
    ['the welcome on first start, step 1 while the notice is due', views.firstRun, '', 'WelcomeScreen', 'Step 1 of 2'],
    ['the welcome at step 2 when the notice was agreed earlier', views.welcomeResume, '', 'WelcomeScreen', 'Step 2 of 2'],
    ['the notice to a welcomed view that is due for it', views.notice, '', 'NoticeScreen', 'Before you start'],
    ['the notice when the address asks for it', views.overview, '?notice=1', 'NoticeScreen', 'Before you start'],
    ['the Map tab', views.overview, '?tab=Map', 'MapTab', 'OverviewMapHistory'],
  ])('%s', async (_, view, search, expectedSlot, mid) => {
    const c = await loaded(draw(view, { search }));
    expect(slot(c)).toBe(expectedSlot);
    expect(middle(c)).toBe(mid);
  });

  it('the welcome hides the right-hand group but keeps its place', async () => {
    const c = await loaded(draw(views.firstRun));
    expect(c.querySelector('.tbr').style.visibility).toBe('hidden');
  });

  it('a later view never moves the welcome step again', async () => {
    const c = await loaded(draw(views.welcomeResume));
    expect(slotProps.WelcomeScreen.step).toBe(2);
    act(() => slotProps.WelcomeScreen.setStep(1));
    fake.emit('view-changed');
    await waitFor(() => expect(fake.count('get_view')).toBe(2));
    await act(async () => {});
    expect(middle(c)).toBe('Step 1 of 2');
  });

  it('the first look of a welcomed view without a scan, with its progress', async () => {
    const c = await loaded(draw(views.firstLook));
    const empty = c.querySelector('.body .empty');
    expect(empty.textContent).toBe('Taking a first lookMeasuring ~/Projects (12,400 folders)');
    expect(c.querySelector('[role=progressbar]').getAttribute('aria-valuenow')).toBe('42');
    expect(c.querySelector('.firstbar > div').style.width).toBe('42%');
    expect(c.querySelector('.tbr .status').textContent).toBe('');
    expect(tabs(c)).toEqual(['[Overview]', 'Map', 'History']);
  });

  it('without any view: the frame alone, claiming no look (a preview with no view)', async () => {
    const c = draw(null, { shell: false });
    await act(async () => {});
    expect(c.querySelector('.body').textContent).toBe('');
    expect(middle(c)).toBe('');
    expect(c.querySelector('.tbr').style.visibility).toBe('hidden');
  });

  // After a reload the view comes a moment later (0.6 to 3.5 s were seen): meanwhile the page
  // must not say that a first look runs when none does. It shows the frame it showed: the tabs
  // when its address names one (it was on them), else nothing; its screen once the view is in.
  it.each([
    ['a page with no tab in its address (a first start, the welcome)', '', [], 'hidden', 'overview'],
    ['the History tab under the settings sheet', '?tab=History&settings=1', ['Overview', 'Map', '[History]'], '', 'history'],
  ])('loaded again on %s, it shows its frame alone until the view arrives', async (_, search, marked, tbr, cls) => {
    let answer;
    const c = draw(views.overview, { search, replies: { get_view: () => new Promise((resolve) => (answer = resolve)) } });
    try {
      await waitFor(() => expect(fake.count('get_view')).toBe(1));
      await act(async () => {});
      expect(c.textContent).not.toMatch(/first look|Measuring/);
      expect(c.querySelector('.firstbar, [role=progressbar], .sheet')).toBeNull();
      expect(c.querySelector('.body').textContent).toBe('');
      expect(tabs(c)).toEqual(marked);
      expect(c.querySelector('.tbr').style.visibility).toBe(tbr);
    } finally {
      await act(async () => answer(structuredClone(views.overview)));
    }
    await waitFor(() => expect(c.querySelector(`.body > .${cls}`)).not.toBeNull());
    expect(c.querySelector('.tbr').style.visibility).toBe('');
    expect(c.textContent).not.toMatch(/first look/);
  });

  it('a tab chosen before the view arrives is the one shown with it', async () => {
    let answer;
    const c = draw(views.overview, { search: '?tab=Overview', replies: { get_view: () => new Promise((resolve) => (answer = resolve)) } });
    await waitFor(() => expect(fake.count('get_view')).toBe(1));
    fireEvent.click(screen.getByText('Map'));
    await act(async () => answer(structuredClone(views.overview)));
    await waitFor(() => expect(slot(c)).toBe('MapTab'));
  });

  it.each([
    ['', 'overview', ['[Overview]', 'Map', 'History']],
    ['?tab=History', 'history', ['Overview', 'Map', '[History]']],
    ['?tab=Foo', 'history', ['Overview', 'Map', 'History']],
  ])('the address %j opens the %s tab', async (search, cls, marked) => {
    const c = await loaded(draw(views.overview, { search }));
    expect(c.querySelector(`.body > .${cls}`)).not.toBeNull();
    expect(tabs(c)).toEqual(marked);
  });

  it('the tab buttons switch the tab', async () => {
    const c = await loaded(draw(views.overview));
    fireEvent.click(screen.getByText('History'));
    expect(c.querySelector('.body > .history')).not.toBeNull();
    fireEvent.click(screen.getByText('Map'));
    expect(slot(c)).toBe('MapTab');
  });

  // The shell loads the page again at its address after the page's web process ended.
  it('the address follows the open tab and sheet, keeping its other keys', async () => {
    await loaded(draw(views.overview, { search: '?sheet=ready&x=1' }));
    const keys = () => Object.fromEntries(new URLSearchParams(window.location.search));
    await waitFor(() => expect(keys()).toEqual({ sheet: 'ready', x: '1', tab: 'Overview' }));
    act(() => slotProps.ReviewSheet.onClose());
    expect(keys()).toEqual({ x: '1', tab: 'Overview' });
    fireEvent.click(screen.getByText('History'));
    expect(keys()).toEqual({ x: '1', tab: 'History' });
    fireEvent.click(screen.getByText('Overview'));
    expect(keys()).toEqual({ x: '1', tab: 'Overview' });
    expect(window.location.pathname).toBe('/index.html');
    // The settings and privacy sheets, each as it opens and closes.
    for (const [entry, key, slotName] of [
      ['Settings…', 'settings', 'SettingsSheet'],
      ['Privacy…', 'privacy', 'PrivacySheet'],
    ]) {
      fireEvent.click(screen.getByLabelText('More'));
      fireEvent.click(screen.getByText(entry));
      expect(keys()).toEqual({ x: '1', tab: 'Overview', [key]: '1' });
      act(() => slotProps[slotName].onClose());
      expect(keys()).toEqual({ x: '1', tab: 'Overview' });
    }
    // The welcome and the notice name no tab: loaded again, the page shows no tabs before its view.
    fake.setView(views.notice);
    fake.emit('view-changed');
    await waitFor(() => expect(keys()).toEqual({ x: '1' }));
  });
});

describe('toolbar', () => {
  it.each([
    ['the time of the last look', views.overview, 'last look 3 hr ago'],
    ['the progress while scanning', views.scanning, 'Looking at ~/.cache'],
    ['"Scanning…" without progress text', makeView({ scanning: true, progress: '' }), 'Scanning…'],
  ])('shows %s', async (_, view, text) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW * 1000);
    const c = await loaded(draw(view));
    expect(c.querySelector('.tbr .status').textContent).toBe(text);
  });

  it('"Look again" scans, then reads; it is disabled while a scan runs', async () => {
    const c = await loaded(draw(views.overview));
    fireEvent.click(screen.getByLabelText('Look again'));
    await waitFor(() => expect(fake.count('get_view')).toBe(2));
    expect(fake.calls.map((x) => x.cmd)).toEqual(['get_view', 'mark_seen', 'scan_now', 'get_view']);
    fake.setView(views.scanning);
    // Inside act, so the drawing's effects have run before the next test's clock takes over.
    await act(async () => {
      fake.emit('view-changed');
      await new Promise((done) => setTimeout(done, 0));
    });
    expect(screen.getByLabelText('Look again').disabled).toBe(true);
    expect(c.querySelector('.tbr .status').textContent).toBe('Looking at ~/.cache');
  });

  it('marks the toolbar and its texts as drag regions, and no button', async () => {
    const c = await loaded(draw(views.overview));
    const marked = [...c.querySelectorAll('[data-drag-region]')].map((el) => el.className || el.tagName);
    expect(marked).toEqual(['toolbar', 'tbl', 'mid', 'tbr', 'status']);
    expect(c.querySelector('button[data-drag-region]')).toBeNull();
  });

  it('a press on a drag region moves the window, a double press maximises, a press on a button neither', async () => {
    const c = await loaded(draw(views.overview));
    await waitFor(() => expect(document.querySelector('.tbl')).not.toBeNull());
    fireEvent.mouseDown(c.querySelector('.tbl'), { button: 0, detail: 1 });
    fireEvent.mouseDown(c.querySelector('.toolbar'), { button: 0, detail: 2 });
    fireEvent.mouseDown(c.querySelector('.seg button'), { button: 0, detail: 1 });
    fireEvent.mouseDown(c.querySelector('.tbl'), { button: 2, detail: 1 });
    await waitFor(() => expect(fake.calls.filter((x) => x.cmd.startsWith('window:')).map((x) => x.cmd)).toEqual(['window:start_drag', 'window:toggle_maximize']));
  });
});

describe('reading the view', () => {
  const settle = async () => {
    for (let i = 0; i < 4; i++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
    }
  };
  const advance = async (ms) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await settle();
  };

  it('reads on start, on "view-changed", every 20 s, and every 1.5 s only while a scan runs: one timer each', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    draw(views.scanning);
    await settle();
    expect(fake.count('get_view')).toBe(1);
    expect(fake.count('mark_seen')).toBe(1);
    expect(vi.getTimerCount()).toBe(2);

    // A burst of events during the scan: the one read under way and one after it serve them all,
    // none adds a timer.
    for (let i = 0; i < 5; i++) fake.emit('view-changed');
    await settle();
    expect(fake.count('get_view')).toBe(3);
    expect(vi.getTimerCount()).toBe(2);

    await advance(15_000); // ten 1.5 s reads
    expect(fake.count('get_view')).toBe(13);
    await advance(5_000); // three more, and the first 20 s read
    expect(fake.count('get_view')).toBe(17);
    expect(vi.getTimerCount()).toBe(2);

    // The scan ends: the next read says so and the 1.5 s timer stops.
    fake.setView(views.overview);
    await advance(1_500);
    expect(fake.count('get_view')).toBe(18);
    expect(vi.getTimerCount()).toBe(1);
    await advance(60_000); // at 40, 60 and 80 s
    expect(fake.count('get_view')).toBe(21);

    // A new scan starts its one 1.5 s timer again.
    fake.setView(views.scanning);
    fake.emit('view-changed');
    await settle();
    expect(vi.getTimerCount()).toBe(2);
    await advance(3_000);
    expect(fake.count('get_view')).toBe(24);

    // Gone: no timer, no subscription, no read; mark_seen only ever once.
    cleanup();
    expect(vi.getTimerCount()).toBe(0);
    fake.emit('view-changed');
    await advance(60_000);
    expect(fake.count('get_view')).toBe(24);
    expect(fake.count('mark_seen')).toBe(1);
  });

  it('a hidden window reads only on "view-changed", and reads at once when shown again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    let visibility = 'visible';
    const state = vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    const turn = async (to) => {
      visibility = to;
      await act(async () => document.dispatchEvent(new Event('visibilitychange')));
      await settle();
    };
    try {
      draw(views.scanning);
      await settle();
      expect(fake.count('get_view')).toBe(1);
      expect(vi.getTimerCount()).toBe(2);

      await turn('hidden');
      expect(vi.getTimerCount()).toBe(0);
      await advance(60_000);
      expect(fake.count('get_view')).toBe(1);
      // The pages still hear of every change.
      fake.emit('view-changed');
      await settle();
      expect(fake.count('get_view')).toBe(2);
      expect(vi.getTimerCount()).toBe(0);

      await turn('visible');
      expect(fake.count('get_view')).toBe(3);
      expect(vi.getTimerCount()).toBe(2);
      await advance(1_500);
      expect(fake.count('get_view')).toBe(4);

      // Shown all along: showing it again reads nothing extra.
      await turn('visible');
      expect(fake.count('get_view')).toBe(4);
    } finally {
      state.mockRestore();
    }
  });

  it('a failed or empty read keeps the view it has', async () => {
    let reply = views.overview;
    fake = installFakeShell({});
    fake.shell.invoke = (cmd) => {
      if (cmd !== 'get_view') return Promise.resolve(null);
      return typeof reply === 'function' ? Promise.reject(new Error('engine busy')) : Promise.resolve(reply);
    };
    const c = render(<MainWindowPage />).container;
    await waitFor(() => expect(c.querySelector('.overview')).not.toBeNull());
    await waitFor(() => expect(fake.shell.deliver).toBeTypeOf('function'));
    reply = null;
    fake.emit('view-changed');
    reply = () => {};
    fake.emit('view-changed');
    await act(async () => {});
    expect(c.querySelector('.overview')).not.toBeNull();
  });

  it('"open-sheet" goes to the Overview with the review sheet on "ready"', async () => {
    const c = await loaded(draw(views.overview, { search: '?tab=Map' }));
    await waitFor(() => expect(fake.emit('open-sheet')).toBe(true));
    await waitFor(() => expect(c.querySelector('.sheet')?.dataset.slot).toBe('ReviewSheet'));
    expect(c.querySelector('.body > .overview')).not.toBeNull();
    expect(slotProps.ReviewSheet.focus).toBe('ready');
  });
});

describe('screens and sheets get their inputs', () => {
  it('the Overview opens the review sheet with its focus; closing it reads again', async () => {
    const c = await loaded(draw(views.overview));
    fireEvent.click(screen.getByText('Take a look'));
    expect(slotProps.ReviewSheet.focus).toBe('call');
    expect(slotProps.ReviewSheet.v).toEqual(views.overview);
    act(() => slotProps.ReviewSheet.onClose());
    await waitFor(() => expect(fake.count('get_view')).toBe(2));
    expect(c.querySelector('.sheet')).toBeNull();
  });

  it('the Map tab opens the review on "ready" from the Overview', async () => {
    const c = await loaded(draw(views.overview, { search: '?tab=Map' }));
    expect(slotProps.MapTab.showKept).toBe(true);
    act(() => slotProps.MapTab.openSheet());
    expect(slotProps.ReviewSheet.focus).toBe('ready');
    expect(c.querySelector('.body > .overview')).not.toBeNull();
  });

  it('the address opens the review, settings and privacy sheets', async () => {
    const c = await loaded(draw(views.overview, { search: '?sheet=call&settings=1&privacy=1' }));
    expect([...c.querySelectorAll('.sheet')].map((s) => s.dataset.slot)).toEqual(['ReviewSheet', 'SettingsSheet', 'PrivacySheet']);
    expect(slotProps.ReviewSheet.focus).toBe('call');
    // The privacy text names the data folder of the view, under the view's home.
    expect([slotProps.PrivacySheet.dataFolder, slotProps.PrivacySheet.home]).toEqual([views.overview.dataFolder, views.overview.home]);
  });

  it('the review sheet stays closed under the notice; privacy opens even without a view', async () => {
    const c = await loaded(draw(views.notice, { search: '?sheet=ready' }));
    expect(c.querySelector('.sheet')).toBeNull();
    cleanup();
    const bare = draw(null, { shell: false, search: '?privacy=1&settings=1' });
    await act(async () => {});
    expect([...bare.querySelectorAll('.sheet')].map((s) => s.dataset.slot)).toEqual(['PrivacySheet']);
    expect(slotProps.PrivacySheet.dataFolder).toBeUndefined();
  });

  it('agreeing to the notice waits for the command, then reads', async () => {
    await loaded(draw(views.notice));
    await act(() => slotProps.NoticeScreen.onAgree());
    expect(fake.calls.map((x) => x.cmd)).toEqual(['get_view', 'mark_seen', 'agree_notice', 'get_view']);
  });
});

describe('More menu, update card and toast', () => {
  const openMenu = () => fireEvent.click(screen.getByLabelText('More'));
  const entries = (c) => [...c.querySelectorAll('.menu > *')].map((e) => e.textContent || '—');

  it('lists its entries and closes on a click beside it', async () => {
    const c = await loaded(draw(views.overview));
    openMenu();
    expect(entries(c)).toEqual(['Export a report…', 'Settings…', 'Privacy…', 'Check for Updates…', '—', 'Quit Quorvane']);
    fireEvent.click(c.querySelector('.menulayer'));
    expect(c.querySelector('.menu')).toBeNull();
  });

  it('Escape, Tab and Shift+Tab close the menu, reach nothing beneath it and give the focus back to More', async () => {
    const c = await loaded(draw(views.overview));
    const beneath = vi.fn();
    document.addEventListener('keydown', beneath);
    try {
      // Shift+Tab as WebKitGTK reports it: GTK's ISO_Left_Tab has no key name, only the code.
      for (const key of [{ key: 'Escape' }, { key: 'Tab' }, { key: 'Unidentified', code: 'Tab', shiftKey: true }]) {
        openMenu();
        expect(document.activeElement.textContent).toBe('Export a report…');
        fireEvent.keyDown(document.activeElement, key);
        expect(c.querySelector('.menu')).toBeNull();
        expect(document.activeElement).toBe(screen.getByLabelText('More'));
      }
      expect(beneath).not.toHaveBeenCalled();
      // With the menu closed, the keys go on to the page again.
      fireEvent.keyDown(document, { key: 'Escape' });
      expect(beneath).toHaveBeenCalledTimes(1);
    } finally {
      document.removeEventListener('keydown', beneath);
    }
  });

  it('"Export a report…" says where the report went, and nothing when none was saved', async () => {
    const c = await loaded(draw(views.overview, { replies: { export_report: '/home/ann/Downloads/Quorvane report 2025-06-15.md' } }));
    openMenu();
    fireEvent.click(screen.getByText('Export a report…'));
    expect(c.querySelector('.menu')).toBeNull();
    await waitFor(() => expect(toast(c)).toBe('Report saved to Downloads'));
    cleanup();
    fake.remove();
    const quiet = await loaded(draw(views.overview, { replies: { export_report: '' } }));
    openMenu();
    fireEvent.click(screen.getByText('Export a report…'));
    await waitFor(() => expect(fake.count('export_report')).toBe(1));
    await act(async () => {});
    expect(toast(quiet)).toBeNull();
  });

  it('"Settings…", "Privacy…" and "Quit Quorvane"', async () => {
    const c = await loaded(draw(views.overview));
    openMenu();
    fireEvent.click(screen.getByText('Settings…'));
    openMenu();
    fireEvent.click(screen.getByText('Privacy…'));
    expect([...c.querySelectorAll('.sheet')].map((s) => s.dataset.slot)).toEqual(['SettingsSheet', 'PrivacySheet']);
    act(() => slotProps.SettingsSheet.onClose());
    act(() => slotProps.PrivacySheet.onClose());
    expect(c.querySelector('.sheet')).toBeNull();
    openMenu();
    fireEvent.click(screen.getByText('Quit Quorvane'));
    await waitFor(() => expect(fake.count('quit')).toBe(1));
  });

  it('the newest version shows for 2.2 s where the check said it was checking; a second check restarts the time', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    const c = draw(views.overview, { replies: { check_update: { current: '0.1.0', latest: '0.1.0', newer: false } } });
    const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));
    await flush();
    openMenu();
    fireEvent.click(screen.getByText('Check for Updates…'));
    await flush();
    expect(updateNote(c)).toBe('Quorvane 0.1.0 is the newest version');
    expect(toast(c)).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(2_000));
    openMenu();
    fireEvent.click(screen.getByText('Check for Updates…'));
    await flush();
    await act(async () => vi.advanceTimersByTimeAsync(2_000));
    expect(updateNote(c)).toBe('Quorvane 0.1.0 is the newest version');
    await act(async () => vi.advanceTimersByTimeAsync(200));
    expect(updateNote(c)).toBeNull();
  });

  it('from the press until the answer: "Checking for updates…" in the answer\'s place and the entry disabled', async () => {
    const answers = [];
    const c = await loaded(
      draw(views.overview, {
        replies: {
          check_update: () =>
            new Promise((resolve, reject) => {
              answers.push({ resolve, reject });
            }),
        },
      }),
    );
    const entry = () => screen.getByText('Check for Updates…');
    openMenu();
    fireEvent.click(entry());
    await waitFor(() => expect(answers).toHaveLength(1));
    expect(c.querySelector('.menu')).toBeNull();
    expect(updateNote(c)).toBe('Checking for updates…');
    // Above the screen, where the update card would come.
    expect(c.querySelector('.body').firstElementChild).toBe(c.querySelector('.update-note'));
    openMenu();
    expect(entry().disabled).toBe(true);
    fireEvent.click(entry());
    await act(async () => {});
    expect(fake.count('check_update')).toBe(1);
    // A failure takes the same place, and nothing floats over the figures.
    answers[0].reject(new Error("couldn't reach the download server"));
    await waitFor(() => expect(updateNote(c)).toBe("couldn't reach the download server"));
    expect(toast(c)).toBeNull();
    if (!c.querySelector('.menu')) openMenu();
    expect(entry().disabled).toBe(false);
    // A newer version: the card comes, the checking line goes.
    fireEvent.click(entry());
    await waitFor(() => expect(answers).toHaveLength(2));
    expect(updateNote(c)).toBe('Checking for updates…');
    answers[1].resolve({ current: '0.1.0', latest: '0.3.0', newer: true });
    await waitFor(() => expect(updateNote(c)).toBeNull());
    expect(c.querySelector('.update').textContent).toBe('Quorvane 0.3.0 is out. You have 0.1.0.Not nowDownload 0.3.0');
  });

  it('a view with a newer version shows the card; "Not now" hides it for good', async () => {
    const c = await loaded(draw(views.update));
    expect(c.querySelector('.update b').textContent).toBe('Quorvane 0.2.0 is out.');
    fireEvent.click(screen.getByText('Not now'));
    expect(c.querySelector('.update')).toBeNull();
    fake.emit('view-changed');
    await waitFor(() => expect(fake.count('get_view')).toBe(2));
    await act(async () => {});
    expect(c.querySelector('.update')).toBeNull();
  });

  it('"Download" opens the download and hides the card; the notice hides it too', async () => {
    const c = await loaded(draw(views.update));
    fireEvent.click(screen.getByText('Download 0.2.0'));
    await waitFor(() => expect(fake.count('open_download')).toBe(1));
    expect(c.querySelector('.update')).toBeNull();
    cleanup();
    fake.remove();
    const notice = await loaded(draw(makeView({ noticeDue: true, updateLatest: '0.2.0' })));
    expect(notice.querySelector('.update')).toBeNull();
  });

  it('outside the shell the address can show a made-up update', async () => {
    const c = draw(views.overview, { shell: false, search: '?update=1' });
    await act(async () => {});
    expect(c.querySelector('.update b').textContent).toBe('Quorvane 0.1.1 is out.');
  });
});

describe('hostile text', () => {
  it('stays text in the toolbar, the update card and the screens', async () => {
    const view = makeView({ ...views.hostile, scanning: true, progress: hostile.img });
    const c = await loaded(draw(view));
    expect(c.querySelector('.tbr .status').textContent).toBe(hostile.img);
    expect(c.querySelector('.update').textContent).toContain(`Quorvane ${hostile.img} is out. You have ${hostile.quote}.`);
    expect(c.querySelector('img')).toBeNull();
    expect(c.querySelector('script')).toBeNull();
    expect(window.__pwned).toBeUndefined();
  });
});
