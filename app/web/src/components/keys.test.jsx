import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GuardedButton, KEY_GUARD_MS } from './keys.jsx';

beforeEach(() => vi.useFakeTimers({ toFake: ['Date'] }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// detail: the click's count (0 for a click made by a key); after: ms since the button appeared;
// stepAfter: ms since its step appeared, when that came later.
describe('a button that cannot be undone takes only a deliberate click', () => {
  it.each([
    { name: 'a single click after the guard', detail: 1, after: KEY_GUARD_MS, runs: true },
    { name: 'a single click at a brisk pace after the guard', detail: 1, after: KEY_GUARD_MS + 1, runs: true },
    { name: 'a click right after it appeared', detail: 1, after: 150, runs: false },
    { name: 'a click just inside the guard', detail: 1, after: KEY_GUARD_MS - 1, runs: false },
    { name: 'the second click of a double-click, late', detail: 2, after: 5_000, runs: false },
    { name: 'the third click of a triple-click', detail: 3, after: 5_000, runs: false },
    { name: 'a click soon after its step appeared, the button long drawn', detail: 1, after: 5_000, stepAfter: 200, runs: false },
    { name: 'a click made by a key (its key has its own guard)', detail: 0, after: 0, runs: true },
  ])('$name: runs $runs', ({ detail, after, stepAfter, runs }) => {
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

  it('keeps the key guard: a key right after it appeared or held down does not press it', () => {
    const { getByRole } = render(<GuardedButton onClick={() => {}}>Allow</GuardedButton>);
    const b = getByRole('button');
    expect(fireEvent.keyDown(b, { key: 'Enter' })).toBe(false);
    vi.advanceTimersByTime(KEY_GUARD_MS);
    expect(fireEvent.keyDown(b, { key: ' ', repeat: true })).toBe(false);
    expect(fireEvent.keyDown(b, { key: 'Enter' })).toBe(true);
  });
});
