import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render as preactRender } from 'preact';
import { DOUBLE_CLICK_MAX_MS, GUARD_MS, GuardedButton } from './keys.jsx';

beforeEach(() => vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] }));
afterEach(() => {
  cleanup();
  document.querySelectorAll('style[data-desktop]').forEach((s) => s.remove());
  vi.useRealTimers();
});

// The desktop's double-click time as the shell tells it: a user style sheet on the page's root.
function desktopDoubleClick(ms) {
  const style = document.createElement('style');
  style.dataset.desktop = '';
  style.textContent = `:root { --qv-double-click-ms: ${ms}; }`;
  document.head.appendChild(style);
}

const pass = (ms) => act(() => vi.advanceTimersByTime(ms));

// detail: the click's count (0 for a click made by a key); after: ms since the button appeared;
// stepAfter: ms since its step appeared, when that came later; doubleClick: the desktop's time.
describe('a button that cannot be undone takes only a deliberate click', () => {
  it.each([
    { name: 'a single click after the guard', detail: 1, after: GUARD_MS, runs: true },
    { name: 'a single click at a brisk pace after the guard', detail: 1, after: GUARD_MS + 1, runs: true },
    { name: 'a click right after it appeared', detail: 1, after: 150, runs: false },
    { name: 'the second click of a slow double-click, at 700 ms', detail: 1, after: 700, runs: false },
    { name: 'a click just inside the guard', detail: 1, after: GUARD_MS - 1, runs: false },
    { name: 'the second click of a double-click, late', detail: 2, after: 5_000, runs: false },
    { name: 'the third click of a triple-click', detail: 3, after: 5_000, runs: false },
    { name: 'a click soon after its step appeared, the button long drawn', detail: 1, after: 5_000, stepAfter: 200, runs: false },
    { name: 'a click made by a key (its key has its own guard)', detail: 0, after: 0, runs: true },
    { name: 'a short desktop double-click time: the second still holds', detail: 1, after: 900, doubleClick: 400, runs: false },
    { name: 'a long desktop double-click time: a click after a second, inside it', detail: 1, after: 1_400, doubleClick: 1_500, runs: false },
    { name: 'a long desktop double-click time: a click after it', detail: 1, after: 1_500, doubleClick: 1_500, runs: true },
    { name: 'a broken double-click time locks nothing for long', detail: 1, after: DOUBLE_CLICK_MAX_MS, doubleClick: 600_000, runs: true },
  ])('$name: runs $runs', ({ detail, after, stepAfter, doubleClick, runs }) => {
    if (doubleClick) desktopDoubleClick(doubleClick);
    const run = vi.fn();
    const since = { current: 0 };
    const { getByRole } = render(
      <GuardedButton since={since} onClick={run}>
        Clean up
      </GuardedButton>,
    );
    if (stepAfter !== undefined) {
      vi.advanceTimersByTime(after - stepAfter);
      since.current = Date.now();
      vi.advanceTimersByTime(stepAfter);
    } else {
      vi.advanceTimersByTime(after);
    }
    fireEvent.click(getByRole('button'), { detail });
    expect(run).toHaveBeenCalledTimes(runs ? 1 : 0);
  });

  // A busy machine renders the button long before it paints it: the wait is for what the user
  // sees, by every way they act on it.
  it.each([
    { name: 'a click', act: (b) => fireEvent.click(b, { detail: 1 }) },
    { name: 'Enter', act: (b) => fireEvent.keyDown(b, { key: 'Enter' }) && fireEvent.click(b, { detail: 0 }) },
  ])('counts its wait from its first drawing, not its render: $name', ({ act: press }) => {
    const run = vi.fn();
    const root = document.createElement('div');
    document.body.appendChild(root);
    // Effects run once the frame is painted; here, when act ends: 600 ms after the render.
    act(() => {
      preactRender(<GuardedButton onClick={run}>Clean up</GuardedButton>, root);
      vi.setSystemTime(Date.now() + 600);
    });
    try {
      const b = root.querySelector('button');
      pass(GUARD_MS - 100);
      press(b);
      expect(run).not.toHaveBeenCalled();
      pass(100);
      press(b);
      expect(run).toHaveBeenCalledTimes(1);
    } finally {
      preactRender(null, root);
      root.remove();
    }
  });

  it('keeps the key guard for the whole wait: a key inside it or held down does not press it', () => {
    desktopDoubleClick(1_200);
    const { getByRole } = render(<GuardedButton onClick={() => {}}>Allow</GuardedButton>);
    const b = getByRole('button');
    expect(fireEvent.keyDown(b, { key: 'Enter' })).toBe(false);
    vi.advanceTimersByTime(1_100);
    expect(fireEvent.keyDown(b, { key: 'Enter' })).toBe(false);
    vi.advanceTimersByTime(100);
    expect(fireEvent.keyDown(b, { key: ' ', repeat: true })).toBe(false);
    expect(fireEvent.keyDown(b, { key: 'Enter' })).toBe(true);
  });
});

describe('a waiting button says that it waits', () => {
  const waits = (b) => b.getAttribute('aria-disabled') === 'true';

  it.each([
    { name: 'the second alone', doubleClick: undefined, until: GUARD_MS },
    { name: 'a longer desktop double-click time', doubleClick: 1_500, until: 1_500 },
  ])('is inactive from its first drawing until the wait is over: $name', async ({ doubleClick, until }) => {
    if (doubleClick) desktopDoubleClick(doubleClick);
    const { getByRole } = render(<GuardedButton onClick={() => {}}>Take the first look</GuardedButton>);
    const b = getByRole('button');
    expect(waits(b)).toBe(true);
    await pass(until - 1);
    expect(waits(b)).toBe(true);
    await pass(1);
    expect(waits(b)).toBe(false);
    // Still a Tab stop meanwhile, never a disabled button that would drop the focus.
    expect(b.disabled).toBe(false);
  });

  it('waits again when its step appears after the button', async () => {
    const since = { current: 0 };
    const Step = ({ n }) => (
      <GuardedButton since={since} onClick={() => {}}>
        Clean up {n}
      </GuardedButton>
    );
    const { getByRole, rerender } = render(<Step n={1} />);
    await pass(3_000);
    expect(waits(getByRole('button'))).toBe(false);
    // The step sets its time after the drawing, as ReviewSheet's layout effect does.
    since.current = Date.now();
    rerender(<Step n={2} />);
    await pass(0);
    expect(waits(getByRole('button'))).toBe(true);
    await pass(GUARD_MS);
    expect(waits(getByRole('button'))).toBe(false);
  });

  it('a disabled button is just disabled, not said twice', () => {
    const { getByRole } = render(
      <GuardedButton disabled onClick={() => {}}>
        Clean up
      </GuardedButton>,
    );
    expect(getByRole('button').hasAttribute('aria-disabled')).toBe(false);
  });
});
