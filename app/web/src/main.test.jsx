// @vitest-environment jsdom
// When each page runs its script proper: the main window once its first drawing is on screen
// (its first view asked for before), a shown popover at once, a hidden page (the popover when
// the program starts) once it is shown or a second later.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const ran = vi.fn();
const primeView = vi.fn();

let visibility;
let frames;

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
  ran.mockClear();
  primeView.mockClear();
  // Mocked anew for each page, as each page loads its modules anew.
  vi.doMock('./app.jsx', () => {
    ran();
    return {};
  });
  vi.doMock('./api.js', () => ({ primeView }));
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (callback) => frames.push(callback));
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function start(search, shown) {
  visibility = shown ? 'visible' : 'hidden';
  window.history.replaceState(null, '', '/index.html' + search);
  await import('./main.jsx');
}

// Lets the promise chains and the dynamic import settle.
async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
  await vi.dynamicImportSettled();
}

describe('the page script proper', () => {
  it('runs in the main window after its first frame is drawn, the first view asked for before', async () => {
    await start('', true);
    expect(primeView).toHaveBeenCalledTimes(1);
    await settle();
    expect(ran).not.toHaveBeenCalled();
    frames.forEach((frame) => frame());
    await settle();
    expect(ran).toHaveBeenCalledTimes(1);
  });

  it('runs at once in a shown popover, which asks for no view ahead', async () => {
    await start('?window=popover', true);
    await settle();
    expect(ran).toHaveBeenCalledTimes(1);
    expect(primeView).not.toHaveBeenCalled();
  });

  it('runs in a hidden popover as soon as it is shown', async () => {
    await start('?window=popover', false);
    await settle(300);
    expect(ran).not.toHaveBeenCalled();
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(ran).toHaveBeenCalledTimes(1);
    await settle(2000);
    expect(ran).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the main window, when no frame comes', '?sheet=ready', true, 200],
    ['a hidden popover, when it is not shown', '?window=popover', false, 1000],
  ])('runs at the latest in %s', async (_, search, shown, ms) => {
    await start(search, shown);
    await settle(ms - 1);
    expect(ran).not.toHaveBeenCalled();
    await settle(1);
    expect(ran).toHaveBeenCalledTimes(1);
  });
});
