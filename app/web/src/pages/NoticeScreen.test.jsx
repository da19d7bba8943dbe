import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { deferred, flush, screenTests } from '../testing/screens.js';
import { hostile, makeView } from '../testing/fixtures.js';
import { NoticeScreen } from './NoticeScreen.jsx';

let fake = null;
const fakeShell = screenTests();

const notice = makeView({ noticeDue: true, version: '0.2.0' });

function draw(view, { onAgree = vi.fn(() => Promise.resolve()), refresh = vi.fn(), openPrivacy = vi.fn(), replies = {} } = {}) {
  fake = fakeShell({ view, replies });
  const result = render(<NoticeScreen v={view} refresh={refresh} openPrivacy={openPrivacy} onAgree={onAgree} />);
  return { ...result, c: result.container, onAgree, refresh, openPrivacy };
}

const boxes = () => screen.getAllByRole('checkbox').map((b) => b.getAttribute('aria-checked'));
const continueButton = () => screen.getByRole('button', { name: 'Continue' });

describe('NoticeScreen', () => {
  it('names the version, tells where the daily check is, and opens the privacy sheet', () => {
    const { c, openPrivacy } = draw(notice);
    expect(c.querySelector('h1').textContent).toBe('Welcome to Quorvane 0.2.0');
    expect([...c.querySelectorAll('.lead')].at(-1).textContent).toMatch(/opt in to check automatically below\.$/);
    expect(screen.getByText('Check for updates once a day')).not.toBeNull();
    expect(c.querySelector('.risk')).not.toBeNull();
    fireEvent.click(screen.getByText('View what Quorvane reads and keeps'));
    expect(openPrivacy).toHaveBeenCalledTimes(1);
  });

  it('Continue waits for "I agree", then runs the agreement once; the screen stays busy', async () => {
    const agreed = deferred();
    const { onAgree } = draw(notice, { onAgree: vi.fn(() => agreed.promise) });
    expect(continueButton().disabled).toBe(true);
    fireEvent.click(screen.getByText('I agree'));
    expect(boxes()).toEqual(['false', 'true']);
    fireEvent.click(continueButton());
    fireEvent.click(continueButton());
    await flush();
    expect(onAgree).toHaveBeenCalledTimes(1);
    expect(continueButton().disabled).toBe(true);
    agreed.resolve();
    await flush();
    expect(continueButton().disabled).toBe(true);
  });

  it('a failed agreement is shown and Continue works again', async () => {
    let fail = true;
    const onAgree = vi.fn(() => (fail ? Promise.reject('database is locked') : Promise.resolve()));
    const { c } = draw(notice, { onAgree });
    fireEvent.click(screen.getByText('I agree'));
    fireEvent.click(continueButton());
    await flush();
    expect(c.querySelector('.wnav .err').textContent).toBe('database is locked');
    expect(continueButton().disabled).toBe(false);
    fail = false;
    fireEvent.click(continueButton());
    await flush();
    expect(onAgree).toHaveBeenCalledTimes(2);
    expect(c.querySelector('.wnav .err')).toBeNull();
  });

  it.each([
    [false, '1'],
    [true, '0'],
  ])('the daily check ticked %s writes %s, then reads; the tick follows the view only', async (on, value) => {
    const view = makeView({ noticeDue: true, settings: { autoUpdate: on } });
    const { refresh, rerender } = draw(view);
    expect(boxes()[0]).toBe(String(on));
    fireEvent.click(screen.getByText('Check for updates once a day'));
    await flush();
    expect(fake.calls).toEqual([{ cmd: 'set_setting', args: { key: 'auto_update', value } }]);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(boxes()[0]).toBe(String(on));
    rerender(<NoticeScreen v={makeView({ noticeDue: true, settings: { autoUpdate: !on } })} refresh={refresh} openPrivacy={() => {}} onAgree={() => {}} />);
    expect(boxes()[0]).toBe(String(!on));
  });

  it('a failed daily-check write is shown and reads nothing', async () => {
    const { c, refresh } = draw(notice, {
      replies: {
        set_setting: () => {
          throw new Error('database is locked');
        },
      },
    });
    fireEvent.click(screen.getByText('Check for updates once a day'));
    await flush();
    expect(c.querySelector('.dailyrow .err').textContent).toBe('database is locked');
    expect(refresh).not.toHaveBeenCalled();
  });

  it('a hostile version stays text', () => {
    const { c } = draw(makeView({ noticeDue: true, version: hostile.img }));
    expect(c.querySelector('h1').textContent).toBe('Welcome to Quorvane ' + hostile.img);
    expect(c.querySelector('img:not(.h1icon)')).toBeNull();
  });
});
