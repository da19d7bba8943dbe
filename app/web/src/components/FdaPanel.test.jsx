import { fireEvent, render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { deferred, flush, pass, screenTests } from '../testing/screens.js';
import { FullDiskAccessPanel, POLL_MS } from './FdaPanel.jsx';

let fake = null;
const fakeShell = screenTests();

// The shell answers full_disk_access from this list, one answer per poll, the last one after.
function shellAnswering(answers) {
  let n = 0;
  fake = fakeShell({
    replies: {
      full_disk_access: () => {
        const answer = answers[Math.min(n++, answers.length - 1)];
        if (answer instanceof Error) throw answer;
        return answer;
      },
    },
  });
  return () => fake.count('full_disk_access');
}

const steps = (c) => [...c.querySelectorAll('.steps li')].map((li) => li.textContent);
const footer = (c) => c.querySelector('.wfoot')?.textContent ?? null;

describe('FullDiskAccessPanel', () => {
  it('without the grant shows the steps and asks every 2 s until it arrives, then once runs onGranted', async () => {
    vi.useFakeTimers();
    const polls = shellAnswering([false, false, true]);
    const onGranted = vi.fn();
    const c = render(<FullDiskAccessPanel onGranted={onGranted} />).container;
    await flush();
    expect(polls()).toBe(1);
    expect(steps(c)).toEqual(['Press Open Permission Window.', 'Choose Allow. The same window turns it off again.', 'Come back here.']);
    expect(footer(c)).toBe('Waiting for Full Disk Access…Open Permission Window');
    await pass(POLL_MS - 1);
    expect(polls()).toBe(1);
    await pass(1);
    expect(polls()).toBe(2);
    await pass(POLL_MS);
    expect(polls()).toBe(3);
    expect(onGranted).toHaveBeenCalledTimes(1);
    expect(c.querySelector('.granted').textContent).toBe(
      'Full Disk Access is onQuorvane can measure everything, including the Trash.Show the steps',
    );
    await pass(POLL_MS * 5);
    expect(polls()).toBe(3);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('already granted: the granted face at once; "Show the steps" shows them without the button', async () => {
    vi.useFakeTimers();
    const polls = shellAnswering([true]);
    const onGranted = vi.fn();
    const c = render(<FullDiskAccessPanel onGranted={onGranted} />).container;
    await flush();
    expect(c.querySelector('.granted .badge [data-icon="CheckIcon"]')).not.toBeNull();
    expect(onGranted).toHaveBeenCalledTimes(1);
    fireEvent.click(c.querySelector('.granted .link'));
    expect(steps(c)).toHaveLength(3);
    expect(footer(c)).toBe('Full Disk Access is on');
    expect(c.querySelector('.wfoot .state.ok')).not.toBeNull();
    expect(c.querySelector('.wfoot button')).toBeNull();
    await pass(POLL_MS * 3);
    expect(polls()).toBe(1);
  });

  it('stops when the panel goes away: a reply after that changes nothing and schedules nothing', async () => {
    vi.useFakeTimers();
    const reply = deferred();
    fake = fakeShell({ replies: { full_disk_access: () => reply.promise } });
    const onGranted = vi.fn();
    const { unmount } = render(<FullDiskAccessPanel onGranted={onGranted} />);
    await flush();
    unmount();
    reply.resolve(true);
    await flush();
    expect(onGranted).not.toHaveBeenCalled();
    await pass(POLL_MS * 3);
    expect(fake.count('full_disk_access')).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a new onGranted starts a new chain at once and ends the old one', async () => {
    vi.useFakeTimers();
    const polls = shellAnswering([false]);
    const { rerender } = render(<FullDiskAccessPanel onGranted={() => {}} />);
    await flush();
    await pass(POLL_MS / 2);
    rerender(<FullDiskAccessPanel onGranted={() => {}} />);
    await flush();
    expect(polls()).toBe(2);
    await pass(POLL_MS);
    // One chain left: one poll per 2 s, not two.
    expect(polls()).toBe(3);
    expect(vi.getTimerCount()).toBe(1);
  });

  it('a failed poll is shown and the panel goes on asking', async () => {
    vi.useFakeTimers();
    const polls = shellAnswering([new Error('permission store unreadable'), true]);
    const c = render(<FullDiskAccessPanel />).container;
    await flush();
    expect(c.querySelector('.wfoot .err').textContent).toBe('permission store unreadable');
    await pass(POLL_MS);
    expect(polls()).toBe(2);
    expect(c.querySelector('.granted')).not.toBeNull();
  });

  it('"Open Permission Window" opens it; a failure to open is shown', async () => {
    fake = fakeShell({
      replies: {
        full_disk_access: false,
        open_full_disk_access: () => {
          throw new Error('no display');
        },
      },
    });
    const c = render(<FullDiskAccessPanel />).container;
    await flush();
    fireEvent.click(c.querySelector('.wfoot button'));
    await flush();
    expect(fake.calls.filter((m) => m.cmd === 'open_full_disk_access')).toEqual([{ cmd: 'open_full_disk_access', args: {} }]);
    expect(c.querySelector('.wfoot .err').textContent).toBe('no display');
    expect(c.querySelector('.wfoot button').disabled).toBe(false);
  });

  it.each([
    ['?fda=1', true],
    ['', false],
  ])('outside the shell, address %s reads as granted: %s', async (search, granted) => {
    window.history.replaceState(null, '', '/index.html' + search);
    const c = render(<FullDiskAccessPanel />).container;
    await flush();
    expect(c.querySelector('.granted') !== null).toBe(granted);
  });
});
