import { act, fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { deferred, flush, screenTests } from '../testing/screens.js';
import { makeView } from '../testing/fixtures.js';
import { SettingsSheet } from './SettingsSheet.jsx';

let fake = null;
const fakeShell = screenTests();

const base = { get_autostart: true, notifications_on: false, full_disk_access: false };

function draw(view, { replies = {}, shell = true } = {}) {
  if (shell) fake = fakeShell({ view, replies: { ...base, ...replies } });
  const refresh = vi.fn();
  const onClose = vi.fn();
  const result = render(<SettingsSheet v={view} onClose={onClose} refresh={refresh} />);
  const redraw = (v) => result.rerender(<SettingsSheet v={v} onClose={onClose} refresh={refresh} />);
  return { ...result, c: result.container, refresh, onClose, redraw };
}

// Each line as its text and its controls: (on)/(off) for a switch, <value> for the choice.
function lines(c) {
  return [...c.querySelectorAll('.set > .line')].map((line) => {
    const text = line.firstElementChild.textContent;
    const controls = [...line.querySelectorAll('.sw, select')].map((el) =>
      el.tagName === 'SELECT' ? `<${el.value}${el.disabled ? ' disabled' : ''}>` : el.classList.contains('on') ? '(on)' : '(off)',
    );
    return [text, ...controls].join(' ');
  });
}
const lineOf = (c, text) => [...c.querySelectorAll('.set > .line')].find((l) => l.firstElementChild.textContent === text);
const sent = (cmd) => fake.calls.filter((m) => m.cmd === cmd).map((m) => m.args);

describe('SettingsSheet', () => {
  it('shows every choice from the view, the login and notifications switches once known', async () => {
    const view = makeView({ settings: { notifyGrowth: true, notifyFill: false, notifyPlan: true, growthGb: 10, autoUpdate: true } });
    const { c } = draw(view);
    expect(c.querySelector('.sheet').getAttribute('aria-label')).toBe('Settings');
    expect(c.querySelector('.set h2').textContent).toBe('Settings');
    // Before the answers: text only, no switch at all.
    expect(lines(c).slice(0, 1)).toEqual(['Open at login']);
    expect(lines(c)[5]).toBe('Notifications from Quorvane');
    await flush();
    expect(lines(c).slice(0, 6)).toEqual([
      'Open at login (on)',
      'Tell me when the disk loses a lot in a day <10> (on)',
      'Tell me when the disk could fill within a month (off)',
      "Tell me when there's something new to clear (on)",
      'Check for updates once a day (on)',
      'Notifications from Quorvane (off)',
    ]);
    expect([...c.querySelectorAll('select option')].map((o) => o.textContent)).toEqual(['2 GB or more', '5 GB or more', '10 GB or more', '20 GB or more']);
    expect(c.querySelector('.set .sub').textContent).toMatch(/^Quorvane deletes the caches you approve/);
    expect(c.querySelector('.set h3').textContent).toBe('Where it looks');
    expect(sent('get_autostart')).toHaveLength(1);
    expect(sent('notifications_on')).toHaveLength(1);
  });

  it.each([
    ['the daily-loss switch', 'Tell me when the disk loses a lot in a day', 'notify_growth', '0'],
    ['the could-fill switch', 'Tell me when the disk could fill within a month', 'notify_fill', '0'],
    ['the something-new switch', "Tell me when there's something new to clear", 'notify_plan', '0'],
    ['the update-check switch', 'Check for updates once a day', 'auto_update', '1'],
  ])('%s stores %s as %s, then reads; it moves only with the view', async (_, text, key, value) => {
    const reply = deferred();
    const { c, refresh } = draw(makeView(), { replies: { set_setting: () => reply.promise } });
    await flush();
    const before = lines(c);
    fireEvent.click(lineOf(c, text).querySelector('.sw'));
    await flush();
    expect(sent('set_setting')).toEqual([{ key, value }]);
    expect(refresh).not.toHaveBeenCalled();
    reply.resolve(null);
    await flush();
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(lines(c)).toEqual(before);
  });

  it('the threshold is disabled while the daily-loss notice is off, shows the stored value, and sends the choice', async () => {
    const off = makeView({ settings: { notifyGrowth: false, growthGb: 5 } });
    const { c, refresh, redraw } = draw(off);
    await flush();
    expect(lines(c)[1]).toBe('Tell me when the disk loses a lot in a day <5 disabled> (off)');
    redraw(makeView({ settings: { notifyGrowth: true, growthGb: 5 } }));
    const select = c.querySelector('select');
    expect(select.disabled).toBe(false);
    select.value = '20';
    fireEvent.change(select);
    await flush();
    expect(sent('set_setting')).toEqual([{ key: 'growth_gb', value: '20' }]);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it('a failed setting reads nothing and is shown in the bottom bar until the next change', async () => {
    let fail = true;
    const { c, refresh } = draw(makeView(), {
      replies: {
        set_setting: () => {
          if (fail) throw new Error('database is locked');
        },
      },
    });
    await flush();
    fireEvent.click(lineOf(c, 'Check for updates once a day').querySelector('.sw'));
    await flush();
    expect(refresh).not.toHaveBeenCalled();
    expect(c.querySelector('.apbar .err').textContent).toBe('database is locked');
    fail = false;
    fireEvent.click(lineOf(c, 'Check for updates once a day').querySelector('.sw'));
    await flush();
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(c.querySelector('.apbar .err')).toBeNull();
  });

  it.each([
    ['Open at login', 'set_autostart', false],
    ['Notifications from Quorvane', 'enable_notifications', true],
  ])('"%s" calls %s with the new state and moves once it succeeded; a failure keeps it', async (text, command, next) => {
    let fail = true;
    const { c, refresh } = draw(makeView(), {
      replies: {
        [command]: () => {
          if (fail) throw new Error('no session bus');
        },
      },
    });
    await flush();
    const sw = () => lineOf(c, text).querySelector('.sw');
    fireEvent.click(sw());
    await flush();
    expect(sw().classList.contains('on')).toBe(!next);
    expect(c.querySelector('.apbar .err').textContent).toBe('no session bus');
    fail = false;
    fireEvent.click(sw());
    await flush();
    expect(sw().classList.contains('on')).toBe(next);
    expect(sent(command)).toEqual([{ on: next }, { on: next }]);
    expect(refresh).not.toHaveBeenCalled();
  });

  it('when the login state cannot be read, the line shows no switch and the failure is told', async () => {
    const { c } = draw(makeView(), {
      replies: {
        get_autostart: () => {
          throw new Error('no config folder');
        },
      },
    });
    await flush();
    expect(lineOf(c, 'Open at login').querySelector('.sw')).toBeNull();
    expect(c.querySelector('.apbar .err').textContent).toBe('no config folder');
    expect(lineOf(c, 'Notifications from Quorvane').querySelector('.sw')).not.toBeNull();
  });

  it('with Full Disk Access on, "Where it looks" is one line with the way to withdraw it', async () => {
    const { c } = draw(makeView({ access: { full: true } }));
    await flush();
    expect(c.querySelector('.arow')).toBeNull();
    expect(c.querySelector('.steps, .granted')).toBeNull();
    const line = lineOf(c, 'Full Disk Access is on, so Quorvane can measure everything.');
    expect(line).toBe([...c.querySelectorAll('.set > .line')].at(-1));
    const button = line.querySelector('button.btn.sm');
    expect(button.textContent).toBe('Open Permission Window');
    fireEvent.click(button);
    await flush();
    expect(sent('open_full_disk_access')).toEqual([{}]);
    expect(c.querySelector('.apbar .err')).toBeNull();
    expect(sent('full_disk_access')).toEqual([]);
  });

  it('withdrawing: the next view without the grant shows the rows and the panel at once; a failed window is told', async () => {
    const { c, redraw } = draw(makeView({ access: { full: true } }), {
      replies: {
        open_full_disk_access: () => {
          throw new Error('no display');
        },
      },
    });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Open Permission Window' }));
    await flush();
    expect(c.querySelector('.apbar .err').textContent).toBe('no display');
    redraw(makeView({ access: { full: false } }));
    await flush();
    expect(lineOf(c, 'Full Disk Access is on, so Quorvane can measure everything.')).toBeUndefined();
    expect(c.querySelectorAll('.arow')).toHaveLength(5);
    expect(c.querySelector('.line.block .steps')).not.toBeNull();
  });

  it('without it: the access rows and the panel, whose polling ends with the sheet', async () => {
    vi.useFakeTimers();
    const { c, unmount } = draw(makeView());
    await flush();
    expect(c.querySelectorAll('.arow')).toHaveLength(5);
    // Linux has no Photos or Music library to speak of.
    expect(c.textContent).not.toMatch(/Photos|Music|Simulator/);
    expect(c.querySelector('.set .sub').textContent).toMatch(
      / Docker images, Podman's machine, and Steam games are removed by their own apps\.$/,
    );
    expect(c.querySelector('.line.block b').textContent).toBe('Or turn on Full Disk Access');
    expect(c.querySelector('.line.block .steps')).not.toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(2_000);
    });
    await flush();
    expect(sent('full_disk_access')).toHaveLength(2);
    unmount();
    await act(async () => {
      vi.advanceTimersByTime(10_000);
    });
    expect(sent('full_disk_access')).toHaveLength(2);
  });

  it('"Done" and the backdrop close it alike', () => {
    const { c, onClose } = draw(makeView());
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    fireEvent.click(c.querySelector('.dim'));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('outside the shell: login reads on, notifications off, and both switches move', async () => {
    const { c } = draw(makeView(), { shell: false });
    await flush();
    expect(lines(c)[0]).toBe('Open at login (on)');
    expect(lines(c)[5]).toBe('Notifications from Quorvane (off)');
    fireEvent.click(lineOf(c, 'Open at login').querySelector('.sw'));
    fireEvent.click(lineOf(c, 'Notifications from Quorvane').querySelector('.sw'));
    await flush();
    expect(lines(c)[0]).toBe('Open at login (off)');
    expect(lines(c)[5]).toBe('Notifications from Quorvane (on)');
  });
});
