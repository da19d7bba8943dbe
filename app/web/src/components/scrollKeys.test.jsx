import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { makeEvent, makeView, NOW, views } from '../testing/fixtures.js';
import { HistoryTab } from '../pages/HistoryTab.jsx';
import { MapTab } from '../pages/MapTab.jsx';
import { PrivacySheet } from '../pages/PrivacySheet.jsx';
import { LINE_PX, scrollTarget } from './scrollKeys.js';

afterEach(cleanup);

// A box 500 high holding 2,000 of content, scrolled to 300.
const box = { top: 300, height: 500, full: 2_000 };
const page = 500 - LINE_PX;

describe('the keys of a scroll region', () => {
  it.each([
    ['ArrowDown', {}, 300 + LINE_PX],
    ['ArrowUp', {}, 300 - LINE_PX],
    ['PageDown', {}, 300 + page],
    ['PageUp', {}, 0],
    [' ', {}, 300 + page],
    [' ', { shiftKey: true }, 0],
    ['Home', {}, 0],
    ['End', {}, 1_500],
    ['End', { ctrlKey: true }, 1_500],
    ['Home', { ctrlKey: true }, 0],
    ['Enter', {}, null],
    ['ArrowDown', { altKey: true }, null],
    ['Tab', {}, null],
  ])('%j %j moves to %s', (key, mods, top) => {
    expect(scrollTarget({ key, ...mods }, box)).toBe(top);
  });

  it.each([
    [{ ...box, top: 1_480 }, 'PageDown', 1_500],
    [{ ...box, top: 10 }, 'ArrowUp', 0],
    [{ top: 0, height: 500, full: 400 }, 'End', 0],
  ])('stays inside the content (%j, %s)', (at, key, top) => {
    expect(scrollTarget({ key }, at)).toBe(top);
  });
});

// A scroll box of the test's making: jsdom lays nothing out.
function scrollable(el, height, full) {
  el.style.overflowY = 'auto';
  Object.defineProperty(el, 'clientHeight', { configurable: true, value: height });
  Object.defineProperty(el, 'scrollHeight', { configurable: true, value: full });
  el.scrollTop = 0;
  return el;
}

const events = Array.from({ length: 17 }, (_, i) => makeEvent(NOW - i * 86_400, 'cleared', `Event ${i}`, 'detail'));

// Each region: how to draw it, its name, and the box that scrolls (the region itself, or the
// window's body around it).
// A tab drawn inside a window body that scrolls, as the main window holds it.
function inBody(tab, selector) {
  const shell = document.createElement('div');
  shell.className = 'body';
  document.body.appendChild(shell);
  const c = render(tab, { container: shell }).container;
  return { region: c.querySelector(selector), scroller: scrollable(shell, 400, 1_800) };
}

const regions = [
  {
    name: 'Events',
    draw: () => inBody(<HistoryTab v={makeView({ history: { series: [], events, grewMonth: 0 } })} />, '.feed'),
  },
  {
    name: 'Biggest',
    draw: () => inBody(<MapTab v={views.overview} openSheet={() => {}} showKept />, '.maptab .rows'),
  },
  {
    name: 'Privacy text',
    draw: () => {
      const c = render(<PrivacySheet onClose={() => {}} />).container;
      const region = c.querySelector('.set');
      return { region, scroller: scrollable(region, 490, 616) };
    },
  },
];

describe('regions the keyboard reaches only as a whole', () => {
  it.each(regions)('$name is a named Tab stop that End, Home and PageDown scroll', ({ name, draw }) => {
    const { region, scroller } = draw();
    expect([region.getAttribute('role'), region.getAttribute('aria-label'), region.tabIndex]).toEqual(['region', name, 0]);
    region.focus();
    expect(fireEvent.keyDown(region, { key: 'End' })).toBe(false);
    expect(scroller.scrollTop).toBe(scroller.scrollHeight - scroller.clientHeight);
    fireEvent.keyDown(region, { key: 'Home' });
    expect(scroller.scrollTop).toBe(0);
    fireEvent.keyDown(region, { key: 'PageDown' });
    expect(scroller.scrollTop).toBe(Math.min(scroller.clientHeight - LINE_PX, scroller.scrollHeight - scroller.clientHeight));
  });

  it('Privacy scrolls its text by the keys while the sheet itself holds the focus, as it opens', () => {
    const { region, scroller } = regions[2].draw();
    const sheet = region.closest('.sheet');
    expect(document.activeElement).toBe(sheet);
    expect(fireEvent.keyDown(sheet, { key: 'End' })).toBe(false);
    expect(scroller.scrollTop).toBe(616 - 490);
    fireEvent.keyDown(sheet, { key: 'Home' });
    expect(scroller.scrollTop).toBe(0);
    fireEvent.keyDown(sheet, { key: ' ' });
    expect(scroller.scrollTop).toBe(616 - 490);
    fireEvent.keyDown(sheet, { key: 'PageUp' });
    fireEvent.keyDown(sheet, { key: 'ArrowDown' });
    expect(scroller.scrollTop).toBe(LINE_PX);
    // A key on the sheet's own button stays the button's.
    expect(fireEvent.keyDown(sheet.querySelector('.apbar .btn'), { key: ' ' })).toBe(true);
    expect(scroller.scrollTop).toBe(LINE_PX);
  });

  it('a key on a control inside a region is the control\'s own', () => {
    const { region, scroller } = regions[1].draw();
    const link = document.createElement('button');
    region.appendChild(link);
    expect(fireEvent.keyDown(link, { key: ' ' })).toBe(true);
    expect(scroller.scrollTop).toBe(0);
  });
});
