import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../testing/fakeShell.js';
import { GB, hostile, makeGroup, makeItem, makeSection, makeView, views } from '../testing/fixtures.js';
import { PopoverPage } from './PopoverPage.jsx';

let fake = null;
afterEach(() => {
  cleanup();
  if (fake) fake.remove();
  fake = null;
  delete window.__QV_DEMO__;
  vi.restoreAllMocks();
});

// Draws the page outside the shell with `view` as the demonstration view.
async function drawDemo(view) {
  window.__QV_DEMO__ = view;
  const result = render(<PopoverPage />);
  await waitFor(() => expect(result.container.querySelector('.pop').textContent).not.toBe('Quorvane'));
  return result.container;
}

const lines = (c) => [...c.querySelectorAll('.ln')].map((l) => l.textContent);

describe('PopoverPage', () => {
  it('without a view shows its header alone, claiming no look', async () => {
    const c = render(<PopoverPage />).container;
    await act(async () => {});
    expect(c.querySelector('.pop').textContent).toBe('Quorvane');
  });

  it('before the welcome asks to be set up, which opens the main window', async () => {
    fake = installFakeShell({ view: views.firstRun });
    const c = render(<PopoverPage />).container;
    await waitFor(() => expect(c.textContent).toContain('Choose where it can look'));
    expect(c.textContent).toContain("Quorvane hasn't looked around yet.");
    fireEvent.click(screen.getByText('Set up Quorvane'));
    await waitFor(() => expect(fake.calls.at(-1)).toEqual({ cmd: 'open_main', args: { sheet: false } }));
  });

  it('shows free space, growth, the plan and the year', async () => {
    const c = await drawDemo(views.overview);
    expect(c.querySelector('.big').textContent).toBe('123 GB free of 494 GB');
    expect(c.querySelector('.pbar > div').style.width).toMatch(/^75\.03/);
    expect(lines(c)).toEqual(['Downloads+2.1 GB', 'Chromium cache+0.6 GB', 'Videos+0.2 GB']);
    expect(c.querySelector('.plan').textContent).toBe('The plan: 9 items, 16.8 GBReview');
    expect(c.querySelector('.cleared').textContent).toBe('Cleared this year38.6 GB');
    expect(c.querySelector('.ph [data-icon]').dataset.icon).toBe('OpenDomeIcon');
    expect(c.querySelector('.ph').textContent).toBe('Quorvane');
  });

  it.each([
    ['one item', makeSection([makeGroup({ items: [makeItem()] })]), makeSection([]), 'The plan: 1 item, 1.2 GB', false],
    ['an empty plan', makeSection([]), makeSection([]), 'The plan: 0 items, 0.0 GB', true],
  ])('a plan of %s', async (_, ready, yourCall, text, disabled) => {
    const c = await drawDemo(makeView({ ready, yourCall }));
    expect(c.querySelector('.plan span').textContent).toBe(text);
    expect(screen.getByText('Review').disabled).toBe(disabled);
  });

  it.each([
    ['five entries give three lines', [1, 2, 3, 4, 5], ['A1+0.1 GB', 'A2+0.2 GB', 'A3+0.3 GB']],
    ['none gives "Nothing big"', [], ['Nothing big']],
  ])('grew today: %s', async (_, entries, expected) => {
    const grewToday = entries.map((n) => ({ id: `a${n}`, label: `A${n}`, delta: n * 100_000_000 }));
    const c = await drawDemo(makeView({ grewToday }));
    expect(lines(c)).toEqual(expected);
  });

  it('a disk of 0 bytes draws an empty bar', async () => {
    const c = await drawDemo(views.zeroDisk);
    expect(c.querySelector('.pbar > div').style.width).toBe('0%');
    expect(c.querySelector('.big').textContent).toBe('0.0 GB free of 0.0 GB');
  });

  it('shows the waiting line only while something waits, and "scanning…" while a scan runs', async () => {
    const c = await drawDemo(makeView({ ...views.waiting, scanning: true, hasNew: false }));
    expect(lines(c).at(-1)).toBe('Waiting on you: 3, 60.0 GB');
    expect(c.querySelector('.ph').textContent).toBe('Quorvanescanning…');
    expect(c.querySelector('.ph [data-icon]').dataset.icon).toBe('DomeIcon');
    cleanup();
    const quiet = await drawDemo(views.overview);
    expect(lines(quiet).some((l) => l.startsWith('Waiting on you'))).toBe(false);
  });

  it('reads the view on start, on "view-changed" and when its window gains the focus', async () => {
    fake = installFakeShell({ view: views.overview });
    const c = render(<PopoverPage />).container;
    await waitFor(() => expect(c.querySelector('.big')).not.toBeNull());
    expect(fake.count('get_view')).toBe(1);
    await waitFor(() => expect(fake.emit('view-changed')).toBe(true));
    await waitFor(() => expect(fake.count('get_view')).toBe(2));
    fake.setView(null);
    window.dispatchEvent(new Event('focus'));
    await waitFor(() => expect(c.querySelector('.pop').textContent).toBe('Quorvane'));
    expect(fake.count('get_view')).toBe(3);
    cleanup();
    window.dispatchEvent(new Event('focus'));
    fake.emit('view-changed');
    await act(async () => {});
    expect(fake.count('get_view')).toBe(3);
  });

  it('fits its window to its content after every drawing, rounding up', async () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const height = this.classList.contains('popwrap') ? (this.querySelector('.big') ? 301.2 : 88) : 0;
      return { x: 0, y: 0, width: 340, height, top: 0, left: 0, right: 340, bottom: height };
    });
    fake = installFakeShell({ view: views.overview });
    render(<PopoverPage />);
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.cmd === 'window:set_size').map((c) => c.args.height)).toEqual([88, 302]),
    );
    expect(fake.calls.find((c) => c.cmd === 'window:set_size').args.width).toBe(window.innerWidth);
  });

  it('the buttons open the main window, on the review or not, and quit', async () => {
    fake = installFakeShell({ view: views.overview });
    render(<PopoverPage />);
    await waitFor(() => screen.getByText('Review'));
    fireEvent.click(screen.getByText('Review'));
    fireEvent.click(screen.getByText('Open'));
    fireEvent.click(screen.getByText('Quit'));
    await waitFor(() => expect(fake.count('quit')).toBe(1));
    expect(fake.calls.filter((c) => c.cmd === 'open_main').map((c) => c.args)).toEqual([{ sheet: true }, { sheet: false }]);
  });

  it('shows hostile labels as text', async () => {
    const c = await drawDemo(views.hostile);
    expect(c.querySelector('img')).toBeNull();
    expect(lines(c).slice(0, 3)).toEqual([`${hostile.img}+0.3 GB`, `${hostile.script}${hostile.longPath}+0.2 GB`, `${hostile.rtl}+0.1 GB`]);
    expect(GB).toBe(1e9);
  });
});

describe('PopoverPage by the keyboard', () => {
  it('Tab past "Quit" comes back to the first control, Shift+Tab before it goes to "Quit"', async () => {
    const c = await drawDemo(views.overview);
    const stops = [...c.querySelectorAll('button:not(:disabled)')];
    expect(stops.at(-1).textContent).toBe('Quit');
    stops.at(-1).focus();
    expect(fireEvent.keyDown(document.activeElement, { key: 'Tab' })).toBe(false);
    expect(document.activeElement).toBe(stops[0]);
    fireEvent.keyDown(document.activeElement, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(stops.at(-1));
  });
});
