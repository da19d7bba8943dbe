import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { hostile } from '../testing/fixtures.js';
import { PrivacySheet, dataFolderText } from './PrivacySheet.jsx';

afterEach(cleanup);

describe('PrivacySheet', () => {
  it('tells what Quorvane reads, keeps and fetches, in the words for this system', () => {
    const c = render(<PrivacySheet onClose={() => {}} home="/home/ann" dataFolder="/home/ann/.local/share/com.veltrano.quorvane" />).container;
    const sheet = c.querySelector('.sheet');
    expect(sheet.getAttribute('role')).toBe('dialog');
    expect(sheet.getAttribute('aria-label')).toBe('Privacy');
    expect(sheet.querySelector('.set h4').textContent).toBe('Privacy');
    const paragraphs = [...c.querySelectorAll('.privacy p')].map((p) => p.textContent);
    expect(paragraphs).toHaveLength(5);
    expect(paragraphs[0]).toMatch(/^Quorvane works entirely on this computer\. /);
    expect(paragraphs[0]).toContain('Each check fetches a small file from downloads.veltrano.com naming the newest version.');
    expect(paragraphs[0]).toContain('The request carries nothing about you, your computer, or your files.');
    expect(paragraphs[2]).toContain(
      'it tells what kind of file each one is from its name, and reads where it was downloaded from in the note your browser keeps on it.',
    );
    expect(paragraphs[2]).toMatch(/and it asks git, Docker, and Podman about the projects, images, and containers they manage\.$/);
    expect(paragraphs[3]).toBe(
      'Everything it learns stays in a database on this computer, in ~/.local/share/com.veltrano.quorvane. Delete that folder to erase it.',
    );
    expect(c.querySelector('.privacy .mono').textContent).toBe('~/.local/share/com.veltrano.quorvane');
    expect(c.querySelector('.privacy .aside').textContent).toBe(
      "We don't know how big your hentai-racecar-driver collection is, and we don't care.",
    );
    expect([...c.querySelectorAll('.privacy h5')].map((h) => h.textContent)).toEqual(['What it reads', 'What it keeps']);
    expect(c.textContent).not.toMatch(/Mac|Spotlight|Xcode|Library\/Application Support/);
  });

  it.each([
    ['under the home folder', '/srv/u/ann/.local/share/com.veltrano.quorvane', '/srv/u/ann', '~/.local/share/com.veltrano.quorvane'],
    ['elsewhere (XDG_DATA_HOME)', '/data/ann/com.veltrano.quorvane', '/srv/u/ann', '/data/ann/com.veltrano.quorvane'],
    ['without a view', undefined, undefined, '~/.local/share/com.veltrano.quorvane'],
    ['with hostile text', `/srv/u/ann/${hostile.img}`, '/srv/u/ann', `~/${hostile.img}`],
  ])('names the data folder %s', (_, dataFolder, home, text) => {
    expect(dataFolderText(dataFolder, home)).toBe(text);
    const c = render(<PrivacySheet onClose={() => {}} dataFolder={dataFolder} home={home} />).container;
    expect(c.querySelector('.mono').textContent).toBe(text);
    expect(c.querySelector('.privacy img')).toBeNull();
  });

  it('"Done" and the dimming layer close it', () => {
    const onClose = vi.fn();
    const c = render(<PrivacySheet onClose={onClose} />).container;
    fireEvent.click(c.querySelector('.apbar .btn.pri'));
    fireEvent.click(c.querySelector('.dim'));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(c.querySelector('.apbar .btn.pri').textContent).toBe('Done');
  });
});
