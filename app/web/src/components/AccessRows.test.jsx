import { fireEvent, render } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { deferred, flush, pass, screenTests } from '../testing/screens.js';
import { hostile, makeView } from '../testing/fixtures.js';
import { AccessList, REQUEST_PAUSE_MS } from './AccessRows.jsx';

let fake = null;
const fakeShell = screenTests();

// Downloads allowed, Desktop ask, Documents denied, Apps' data again, Cloud folders ask.
const view = makeView();

function rowOf(c, key) {
  return c.querySelector(`.arow[data-key="${key}"]`);
}

// Each row as "title | line | right side", the right side's buttons in brackets.
function rows(c) {
  return [...c.querySelectorAll('.arow')].map((row) => {
    const right = row.children[1];
    const parts = [...right.querySelectorAll('.state, button')].map((el) => (el.tagName === 'BUTTON' ? `[${el.textContent}]` : el.textContent));
    if (right.tagName === 'BUTTON') parts.push(`[${right.textContent}]`);
    if (right.classList.contains('state')) parts.push(right.textContent);
    return `${row.querySelector('.t').textContent} | ${row.querySelector('.s').textContent} | ${parts.join(' ')}`;
  });
}


describe('AccessList', () => {
  it('names each button after its folder; the visible words stay short', () => {
    const c = render(<AccessList v={view} refresh={() => {}} />).container;
    expect([...c.querySelectorAll('.arow button')].map((b) => [b.textContent, b.getAttribute('aria-label')])).toEqual([
      ['Allow', 'Allow Desktop'],
      ['Ask again', 'Ask again for Documents'],
      ['Allow again', "Allow Apps' data again"],
      ['Allow', 'Allow Cloud folders'],
    ]);
  });

  it('shows each area in the order of the view with its state', () => {
    const c = render(<AccessList v={view} refresh={() => {}} />).container;
    expect(rows(c)).toEqual([
      'Downloads | Old installers and downloads | Allowed',
      'Desktop | Large files left on the desktop | [Allow]',
      'Documents | Projects kept in Documents | Denied [Ask again]',
      "Apps' data | Quorvane asks again after it restarts. Until then, the plan keeps the last sizes it measured. | [Allow again]",
      'Cloud folders | Synced folders, shown but never cleared | [Allow]',
    ]);
    expect(rowOf(c, 'downloads').querySelector('.state.ok [data-icon="CheckIcon"]')).not.toBeNull();
    expect(rowOf(c, 'documents').querySelector('.state.no').title).toBe(
      "Quorvane couldn't open these folders. Ask again clears that answer and tries once more.",
    );
  });

  it('asks after a pause, disables every button meanwhile, and keeps the answer over later views', async () => {
    vi.useFakeTimers();
    const reply = deferred();
    fake = fakeShell({ replies: { request_access: () => reply.promise } });
    const refresh = vi.fn();
    const { container: c, rerender } = render(<AccessList v={view} refresh={refresh} />);
    fireEvent.click(rowOf(c, 'desktop').querySelector('button'));
    expect([...c.querySelectorAll('button')].map((b) => [b.textContent, b.disabled])).toEqual([
      ['Waiting…', true],
      ['Ask again', true],
      ['Allow again', true],
      ['Allow', true],
    ]);
    await pass(REQUEST_PAUSE_MS - 1);
    expect(fake.calls).toEqual([]);
    await pass(1);
    expect(fake.calls).toEqual([{ cmd: 'request_access', args: { key: 'desktop' } }]);
    expect(refresh).not.toHaveBeenCalled();

    reply.resolve('denied');
    await flush();
    expect(rows(c)[1]).toBe('Desktop | Large files left on the desktop | Denied [Ask again]');
    expect([...c.querySelectorAll('button')].every((b) => !b.disabled)).toBe(true);
    expect(refresh).toHaveBeenCalledTimes(1);

    // A view that says otherwise does not move the answer while the list shows.
    const allowed = makeView({ access: { areas: view.access.areas.map((a) => ({ ...a, state: 'allowed' })) } });
    rerender(<AccessList v={allowed} refresh={refresh} />);
    expect(rows(c)[1]).toBe('Desktop | Large files left on the desktop | Denied [Ask again]');
    expect(rows(c)[2]).toBe('Documents | Projects kept in Documents | Allowed');
  });

  it.each([
    ['"Ask again" on a denied area', 'documents', 'ask_again', 'allowed', 'Documents | Projects kept in Documents | Allowed'],
    ['"Allow again" on apps\' data', 'appdata', 'request_access', 'allowed', "Apps' data | Caches and leftovers of apps | Allowed"],
    ['"Allow" answered no', 'cloud', 'request_access', 'denied', 'Cloud folders | Synced folders, shown but never cleared | Denied [Ask again]'],
  ])('%s calls %s and shows the reply', async (_, key, command, answer, row) => {
    vi.useFakeTimers();
    fake = fakeShell({ replies: { [command]: answer } });
    const refresh = vi.fn();
    const c = render(<AccessList v={view} refresh={refresh} />).container;
    const button = [...rowOf(c, key).querySelectorAll('button')].at(-1);
    fireEvent.click(button);
    await pass(REQUEST_PAUSE_MS);
    expect(fake.calls).toEqual([{ cmd: command, args: { key } }]);
    expect(rows(c).find((r) => r.startsWith(row.split(' | ')[0]))).toBe(row);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it('a failed request shows its text in the row and frees the buttons', async () => {
    vi.useFakeTimers();
    fake = fakeShell({
      replies: {
        request_access: () => {
          throw new Error('database is locked');
        },
      },
    });
    const refresh = vi.fn();
    const c = render(<AccessList v={view} refresh={refresh} />).container;
    fireEvent.click(rowOf(c, 'desktop').querySelector('button'));
    await pass(REQUEST_PAUSE_MS);
    expect(rowOf(c, 'desktop').querySelector('.err').textContent).toBe('database is locked');
    expect(rows(c)[1]).toBe('Desktop | Large files left on the desktop | [Allow]');
    expect([...c.querySelectorAll('button')].every((b) => !b.disabled)).toBe(true);
    expect(refresh).not.toHaveBeenCalled();
    // A second try clears the failure while it runs.
    fireEvent.click(rowOf(c, 'desktop').querySelector('button'));
    expect(rowOf(c, 'desktop').querySelector('.err')).toBeNull();
  });

  it('a list that goes away during the pause sends nothing', async () => {
    vi.useFakeTimers();
    fake = fakeShell();
    const { container: c, unmount } = render(<AccessList v={view} refresh={() => {}} />);
    fireEvent.click(rowOf(c, 'desktop').querySelector('button'));
    unmount();
    await pass(REQUEST_PAUSE_MS * 2);
    expect(fake.calls).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('outside the shell a request answers "allowed" after the pause', async () => {
    vi.useFakeTimers();
    const c = render(<AccessList v={view} refresh={() => {}} />).container;
    fireEvent.click(rowOf(c, 'desktop').querySelector('button'));
    await pass(REQUEST_PAUSE_MS);
    expect(rows(c)[1]).toBe('Desktop | Large files left on the desktop | Allowed');
  });

  it('labels and details stay text', () => {
    const areas = [{ key: 'downloads', label: hostile.img, detail: hostile.script, state: 'ask' }];
    const c = render(<AccessList v={makeView({ access: { areas } })} refresh={() => {}} />).container;
    expect(c.querySelector('img, script')).toBeNull();
    expect(c.querySelector('.t').textContent).toBe(hostile.img);
    expect(c.querySelector('.s').textContent).toBe(hostile.script);
  });
});
