// The sheets as the keyboard and assistive technology meet them, with the real main window
// and the real sheets: the focus on opening, the Tab cycle, the focus given back, Escape on
// the top sheet only, what lies beneath made inert, and the names of switches and boxes.
import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { flush, screenTests } from '../testing/screens.js';
import { views } from '../testing/fixtures.js';
import { MainWindowPage } from './MainWindowPage.jsx';
import { WelcomeScreen } from './Welcome.jsx';
import { tabStops } from '../components/useDialog.js';

const fakeShell = screenTests();
const replies = { get_autostart: false, notifications_on: false, full_disk_access: false };

async function draw(search = '', view = views.overview) {
  if (search) window.history.replaceState(null, '', '/index.html' + search);
  fakeShell({ view, replies });
  const result = render(<MainWindowPage />);
  await flush();
  // The toolbar's controls show once the view is in.
  await waitFor(() => expect(result.container.querySelector('.tbr').style.visibility).toBe(''));
  return result.container;
}

const sheet = (c, label) => c.querySelector(`.sheet[aria-label="${label}"]`);
const open = (c) => [...c.querySelectorAll('.sheet')].map((s) => s.getAttribute('aria-label'));
const press = (key, options = {}) => fireEvent.keyDown(document.activeElement ?? document.body, { key, ...options });
const more = () => screen.getByRole('button', { name: 'More' });

// Opens a sheet from the More menu by the keyboard's way: the button, then the entry.
async function fromMenu(entry) {
  more().focus();
  fireEvent.click(more());
  fireEvent.click(screen.getByRole('menuitem', { name: entry }));
  await flush();
}

describe('a sheet takes the focus and gives it back', () => {
  it.each([
    ['Settings', 'Settings…'],
    ['Privacy', 'Privacy…'],
  ])('%s, opened from the More menu: focus in the sheet, back on More when it closes', async (label, entry) => {
    const c = await draw();
    await fromMenu(entry);
    expect(document.activeElement).toBe(sheet(c, label));
    fireEvent.click(sheet(c, label).querySelector('.apbar .btn.pri'));
    await flush();
    expect(open(c)).toEqual([]);
    expect(document.activeElement).toBe(more());
  });

  it('the review, opened from the Overview: focus in the sheet, back on its button when it closes', async () => {
    const c = await draw();
    const opener = screen.getAllByRole('button', { name: /Review and approve/ })[0];
    opener.focus();
    fireEvent.click(opener);
    await flush();
    expect(document.activeElement).toBe(sheet(c, 'Review the plan'));
    press('Escape');
    await flush();
    expect(open(c)).toEqual([]);
    expect(document.activeElement).toBe(opener);
  });

  it('the More menu takes the focus on its first entry, moves with the arrows and gives it back on Escape', async () => {
    await draw();
    more().focus();
    fireEvent.click(more());
    const names = () => document.activeElement.textContent;
    expect(names()).toBe('Export a report…');
    press('ArrowDown');
    press('ArrowDown');
    expect(names()).toBe('Privacy…');
    press('ArrowUp');
    press('ArrowUp');
    press('ArrowUp');
    expect(names()).toBe('Quit Quorvane');
    press('Escape');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(more());
  });
});

describe("an item's menu in the review", () => {
  it('takes the focus, moves with the arrows, and on Escape closes alone and gives the focus back', async () => {
    const group = views.overview.ready.groups[0];
    const c = await draw(`?sheet=ready&open=ready:${group.kind}`);
    const dots = c.querySelector('.sitem .dots');
    dots.focus();
    fireEvent.click(dots, { clientX: 300, clientY: 200 });
    await flush();
    expect(document.activeElement.textContent).toBe('Keep this');
    press('ArrowDown');
    expect(document.activeElement.textContent).toBe('Show in Folder');
    press('ArrowDown');
    expect(document.activeElement.textContent).toBe('Keep this');
    press('Escape');
    await flush();
    expect(screen.queryByRole('menu')).toBeNull();
    expect(open(c)).toEqual(['Review the plan']);
    expect(document.activeElement).toBe(dots);
  });
});

describe('Tab stays inside the top sheet', () => {
  it.each([
    ['Settings', '?settings=1'],
    ['Privacy', '?privacy=1'],
    ['Review the plan', '?sheet=ready'],
  ])('%s: Tab and Shift+Tab go round its own controls', async (label, search) => {
    const c = await draw(search);
    const dialog = sheet(c, label);
    const stops = tabStops(dialog);
    expect(stops.length).toBeGreaterThan(0);
    expect(document.activeElement).toBe(dialog);
    press('Tab');
    expect(document.activeElement).toBe(stops[0]);
    const seen = [document.activeElement];
    for (let i = 1; i < stops.length; i++) {
      press('Tab');
      seen.push(document.activeElement);
    }
    expect(seen).toEqual(stops);
    press('Tab');
    expect(document.activeElement).toBe(stops[0]);
    press('Tab', { shiftKey: true });
    expect(document.activeElement).toBe(stops[stops.length - 1]);
    // Shift+Tab as WebKitGTK reports it (GTK's ISO_Left_Tab): no key name, the code "Tab".
    press('Unidentified', { code: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(stops.at(-2) ?? stops[0]);
    // Focus that went elsewhere (a click on the toolbar) comes back in at the edge.
    more().focus();
    press('Tab');
    expect(document.activeElement).toBe(stops[0]);
  });

  it('with two sheets open, Tab goes round the top one only', async () => {
    const c = await draw('?sheet=ready&settings=1');
    const top = sheet(c, 'Settings');
    for (let i = 0; i < 30; i++) {
      press('Tab');
      expect(top.contains(document.activeElement)).toBe(true);
    }
  });
});

describe('what lies beneath', () => {
  it('is inert: the page and the toolbar under any sheet, and each sheet under another', async () => {
    const c = await draw('?sheet=ready&settings=1&privacy=1');
    const inert = (el) => el.hasAttribute('inert');
    expect(inert(c.querySelector('.body'))).toBe(true);
    expect(inert(c.querySelector('.toolbar'))).toBe(true);
    expect(inert(sheet(c, 'Review the plan'))).toBe(true);
    expect(inert(sheet(c, 'Settings'))).toBe(true);
    expect(inert(sheet(c, 'Privacy'))).toBe(false);
    // Each dimming layer but the top one is inert with its sheet.
    expect([...c.querySelectorAll('.dim')].map(inert)).toEqual([true, true, false]);

    press('Escape');
    await flush();
    expect(inert(sheet(c, 'Settings'))).toBe(false);
    expect(inert(sheet(c, 'Review the plan'))).toBe(true);
    press('Escape');
    await flush();
    expect(inert(sheet(c, 'Review the plan'))).toBe(false);
    expect(inert(c.querySelector('.body'))).toBe(true);
    press('Escape');
    await flush();
    expect(inert(c.querySelector('.body'))).toBe(false);
    expect(inert(c.querySelector('.toolbar'))).toBe(false);
  });
});

describe('Escape', () => {
  it('closes the top sheet only, one at a time', async () => {
    const c = await draw('?sheet=ready&settings=1&privacy=1');
    expect(open(c)).toEqual(['Review the plan', 'Settings', 'Privacy']);
    press('Escape');
    await flush();
    expect(open(c)).toEqual(['Review the plan', 'Settings']);
    press('Escape');
    await flush();
    expect(open(c)).toEqual(['Review the plan']);
    press('Escape');
    await flush();
    expect(open(c)).toEqual([]);
  });

  it('settings over the review: Escape closes the settings, the review stays', async () => {
    const c = await draw('?sheet=ready&settings=1');
    expect(open(c)).toEqual(['Review the plan', 'Settings']);
    press('Escape');
    await flush();
    expect(open(c)).toEqual(['Review the plan']);
  });

  it('the review opening from the tray closes an open More menu (the toolbar goes inert under it)', async () => {
    const fake = fakeShell({ view: views.overview, replies });
    const c = render(<MainWindowPage />).container;
    await flush();
    more().focus();
    fireEvent.click(more());
    expect(screen.queryByRole('menu')).not.toBeNull();
    fake.emit('open-sheet');
    await flush();
    expect(open(c)).toEqual(['Review the plan']);
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('names and roles', () => {
  it('every switch and check box in the settings and the review is named by its row', async () => {
    const c = await draw('?sheet=ready&settings=1');
    const named = (root) =>
      [...root.querySelectorAll('[role=switch], [role=checkbox]')].map((el) => [el.getAttribute('role'), accessibleName(el)]);
    const settings = named(sheet(c, 'Settings'));
    expect(settings.every(([role]) => role === 'switch')).toBe(true);
    expect(settings.map(([, name]) => name).sort()).toEqual(
      [
        'Open at login',
        'Tell me when the disk loses a lot in a day',
        'Tell me when the disk could fill within a month',
        "Tell me when there's something new to clear",
        'Check for updates once a day',
        'Notifications from Quorvane',
      ].sort(),
    );
    const review = sheet(c, 'Review the plan');
    const boxes = named(review);
    expect(boxes.length).toBeGreaterThan(2);
    for (const [, name] of boxes) expect(name).not.toBe('');
    const group = views.overview.ready.groups[0];
    expect(boxes).toContainEqual(['checkbox', group.label]);
  });

  it('the files step names each box by its file or folder', async () => {
    const c = await draw('?sheet=ready&step=files');
    const review = sheet(c, 'Review the plan');
    const boxes = [...review.querySelectorAll('[role=checkbox]')];
    expect(boxes.length).toBeGreaterThan(0);
    for (const box of boxes) {
      const row = box.closest('.trow');
      expect(row.querySelector('.tn').textContent.startsWith(accessibleName(box))).toBe(true);
    }
  });

  it('the welcome\'s "I agree" box is named by its text', async () => {
    fakeShell({ view: views.firstRun, replies });
    render(<WelcomeScreen v={views.firstRun} refresh={() => {}} openPrivacy={() => {}} step={1} setStep={() => {}} />);
    expect(screen.getByRole('checkbox', { name: 'I agree' })).not.toBeNull();
  });

  it('the More menu and the tabs carry their roles; More\'s tool tip is the page\'s own, which its open menu hides', async () => {
    await draw();
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Overview', 'Map', 'History']);
    // No desktop tool tip: one asked for on the way in would show over the open menu.
    expect(more().getAttribute('title')).toBeNull();
    expect(more().dataset.tip).toBe('More');
    fireEvent.click(more());
    expect(screen.getByRole('menu')).not.toBeNull();
    expect(screen.getAllByRole('menuitem')).toHaveLength(5);
    expect(more().getAttribute('aria-expanded')).toBe('true');
    press('Escape');
    expect(more().getAttribute('aria-expanded')).toBe('false');
  });

  it('each item row\'s ⋯ button is named after its row, each "Clean automatically" switch after its group', async () => {
    const group = views.overview.ready.groups[0];
    const c = await draw(`?sheet=ready&open=ready:${group.kind}`);
    const rows = [...c.querySelectorAll('.sitem')];
    expect(rows.length).toBeGreaterThan(0);
    for (const row of rows) {
      expect(accessibleName(row.querySelector('.dots'))).toBe(`More for ${row.querySelector('.lbl').textContent.trim()}`);
    }
    const switches = [...c.querySelectorAll('.grp [role=switch]')];
    expect(switches.length).toBeGreaterThan(0);
    for (const sw of switches) {
      const label = sw.closest('.group').querySelector('button.nm').firstChild.textContent.trim();
      expect(accessibleName(sw)).toBe(`Clean ${label.toLowerCase()} automatically`);
    }
  });
});

// The accessible name as a screen reader would compute it for these controls: aria-label, else
// the text of the elements aria-labelledby names, else the control's own text.
function accessibleName(el) {
  if (el.hasAttribute('aria-label')) return el.getAttribute('aria-label').trim();
  const ids = el.getAttribute('aria-labelledby');
  if (ids) return ids.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ').trim();
  return el.textContent.trim();
}


describe('menus, tabs and the popover, by the keyboard', () => {
  const labelOf = (menu) => document.getElementById(menu.getAttribute('aria-labelledby'));
  const entryName = () => document.activeElement.textContent;

  it('the More menu is named after its button; Home and End go to its first and last entries', async () => {
    await draw();
    more().focus();
    fireEvent.click(more());
    const menu = screen.getByRole('menu');
    expect(labelOf(menu)).toBe(more());
    const moves = [];
    for (const key of ['End', 'Home', 'ArrowUp', 'Home']) {
      press(key);
      moves.push(entryName());
    }
    expect(moves).toEqual(['Quit Quorvane', 'Export a report…', 'Quit Quorvane', 'Export a report…']);
  });

  it("an item's menu is named after its ⋯ button", async () => {
    const c = await draw('?sheet=ready&open=ready:' + views.overview.ready.groups[0].kind);
    const dots = c.querySelector('.sheet .dots');
    dots.focus();
    fireEvent.click(dots);
    await flush();
    const menu = screen.getByRole('menu');
    expect(labelOf(menu)).toBe(dots);
    press('End');
    expect(entryName()).toBe([...menu.querySelectorAll('[role=menuitem]')].at(-1).textContent);
  });

  // Each row of tabs: where it is drawn, its tabs' names, and the panel they control.
  it.each([
    { name: 'the toolbar', search: '', row: '.toolbar', names: ['Overview', 'Map', 'History'], panel: '.body' },
    { name: 'the Map', search: '?tab=Map', row: '.maptab', names: ['Biggest', 'Media', 'Kept'], panel: '.maptab .rows' },
  ])('$name: the tabs are one Tab stop; the arrows, Home and End choose a tab and take the focus', async ({ search, row, names, panel }) => {
    const c = await draw(search);
    const tabs = () => [...c.querySelectorAll(`${row} [role=tab]`)];
    const short = (el) => names.find((n) => el.textContent.startsWith(n));
    // The focused tab is the one chosen, and it controls the panel.
    const state = () => {
      const at = document.activeElement;
      return [tabs().map((t) => t.tabIndex), short(at), at.getAttribute('aria-controls') === c.querySelector(panel).id];
    };
    tabs()[0].focus();
    const seen = [];
    for (const key of ['ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowLeft', 'End', 'Home']) {
      press(key);
      await flush();
      seen.push(state());
    }
    const [a, b, z] = names;
    expect(seen).toEqual([
      [[-1, 0, -1], b, true],
      [[-1, -1, 0], z, true],
      [[0, -1, -1], a, true],
      [[-1, -1, 0], z, true],
      [[-1, -1, 0], z, true],
      [[0, -1, -1], a, true],
    ]);
  });

  it('the toolbar\'s tabs control the window\'s body, named by the chosen tab', async () => {
    const c = await draw('?tab=History');
    const body = c.querySelector('.body');
    expect([body.getAttribute('role'), document.getElementById(body.getAttribute('aria-labelledby')).textContent]).toEqual(['tabpanel', 'History']);
  });
});
