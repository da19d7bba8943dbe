// The controls' colours as the stylesheet gives them, in both themes: each part that shows a
// control or its state stands at least 3:1 against what surrounds it (WCAG's figure for the
// parts of a control), off states included.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { colourIn, contrast, declared, over, readStylesheet } from './testing/contrast.js';

const sheet = readStylesheet(readFileSync(new URL('./styles.css', import.meta.url), 'utf8'));

// What controls sit on: the window, a card, a sheet, and a row under the pointer.
const WINDOW = ['body', 'background'];
const CARD = ['.card', 'background'];
const SHEET = ['.sheet', 'background'];
const HOVERED_ROW = ['.trow:hover', 'background'];

// [the part, its colour, what surrounds it]
const PAIRS = [
  ['switch off: the track outline on a card', ['.sw:not(.on) .track', 'box-shadow'], CARD],
  ['switch off: the track outline on a sheet', ['.sw:not(.on) .track', 'box-shadow'], SHEET],
  ['switch off: the track outline on the window', ['.sw:not(.on) .track', 'box-shadow'], WINDOW],
  ['switch off: the knob on its track', ['.sw:not(.on) .knob', 'background'], ['.sw .track', 'background']],
  ['switch on: the track on a card', ['.sw.on .track', 'background'], CARD],
  ['switch on: the track on the window', ['.sw.on .track', 'background'], WINDOW],
  ['switch on: the knob on its track', ['.sw .knob', 'background'], ['.sw.on .track', 'background']],
  ['check box off: its border on a sheet', ['.cb', 'border-color'], SHEET],
  ['check box off: its border on a hovered row', ['.cb', 'border-color'], HOVERED_ROW],
  ['check box off: its border on the window', ['.cb', 'border-color'], WINDOW],
  ['check box on: its fill on a sheet', ['.cb.on', 'background'], SHEET],
  ['check box on: its fill on a hovered row', ['.cb.on', 'background'], HOVERED_ROW],
  ['check box on: the check on its fill', ['.cb', 'color'], ['.cb.on', 'background']],
  ['segment not chosen: its text on the control', ['.seg button', 'color'], ['.seg', 'background']],
  ['choice card chosen: its ring on the window', ['.way.on', 'box-shadow'], WINDOW],
  ['focus ring on the window', [':focus-visible', 'outline-color'], WINDOW],
  ['focus ring on a sheet', [':focus-visible', 'outline-color'], SHEET],
  ['focus ring on a hovered row', [':focus-visible', 'outline-color'], HOVERED_ROW],
];

function colourOf(theme, [selector, property], behind) {
  const colour = colourIn(sheet, theme, declared(sheet, selector, property));
  return behind ? over(colour, behind) : colour;
}

describe('contrast of the controls', () => {
  const cases = PAIRS.flatMap(([what, part, around]) => ['light', 'dark'].map((theme) => [`${what} (${theme})`, theme, part, around]));
  it.each(cases)('%s reaches 3:1', (_, theme, part, around) => {
    const ground = colourOf(theme, around);
    const ratio = contrast(colourOf(theme, part, ground), ground);
    expect(ratio).toBeGreaterThanOrEqual(3);
  });

  // In light a menu stands out by its shadow; in dark the shadow hardly shows and its edge alone
  // parts it from the sheet or the window beneath (it was #2a3138 on #1b2025, about 1.2:1).
  it.each([
    ['a sheet', SHEET],
    ['the window', WINDOW],
  ])('a menu\'s edge in dark reaches 3:1 on %s', (_, around) => {
    expect(declared(sheet, '.menu', 'box-shadow')).toContain('var(--menu-edge)');
    const ground = colourOf('dark', around);
    expect(contrast(over(colourIn(sheet, 'dark', 'var(--menu-edge)'), ground), ground)).toBeGreaterThanOrEqual(3);
  });

  it('the script reads what the stylesheet says: the old off switch, light fill on a card, fails in the dark', () => {
    // The fill of an off switch's track against a card: about 1.2:1 light and 1.2:1 dark, which
    // is why the off switch now carries an outline and a solid knob.
    for (const theme of ['light', 'dark']) {
      const ratio = contrast(colourOf(theme, ['.sw .track', 'background']), colourOf(theme, CARD));
      expect(ratio).toBeLessThan(1.3);
    }
    expect(contrast([255, 255, 255], [0, 0, 0])).toBeCloseTo(21, 5);
    expect(contrast([0x66, 0x70, 0x7a], [255, 255, 255])).toBeCloseTo(5.04, 2);
    expect(colourIn(sheet, 'dark', 'var(--panel)')).toEqual([0x1b, 0x20, 0x25, 1]);
    expect(over([0, 0, 0, 0.5], [255, 255, 255])).toEqual([127.5, 127.5, 127.5, 1]);
  });
});
