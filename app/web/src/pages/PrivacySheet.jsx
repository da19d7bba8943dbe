// What Quorvane reads, what it keeps and when it goes online.
import { useRef } from 'preact/hooks';
import { DoneBar } from '../components/DoneBar.jsx';
import { DEFAULT_DATA_FOLDER, DOWNLOAD_HOST } from '../lib/config.js';
import { shortPath } from '../lib/format.js';
import { useDialog } from '../components/useDialog.js';
import { dialogScrollKeys, scrollRegion } from '../components/scrollKeys.js';

// The data folder as the user reads it: "~" for the home folder.
export function dataFolderText(dataFolder, home) {
  return dataFolder ? shortPath(dataFolder, home || undefined) : DEFAULT_DATA_FOLDER;
}

export function PrivacyText({ dataFolder, home }) {
  return (
    <div class="privacy">
      <p>
        Quorvane works entirely on this computer. There are no Quorvane servers and no accounts, and the app has no
        analytics or other tracking. It goes online only to see whether a newer version is out: when you choose Check
        for Updates, or once a day if you've turned that on. Each check fetches a small file from {DOWNLOAD_HOST} naming
        the newest version. The request carries nothing about you, your computer, or your files. Our download server logs
        the path, time, result, and user agent of each request for up to a week, which is how we count downloads.
      </p>
      <p>
        Some of the tools it asks may make calls of their own. Docker Desktop, for one, records each docker command in its
        own usage statistics, including the one Quorvane runs to measure unused images, and may send those to Docker. None
        of that is routed to or through us, and we never see it or any response.
      </p>
      <h5>What it reads</h5>
      <p>
        The names, sizes, and dates of files and folders in the places you've allowed. For large files, it tells what
        kind of file each one is from its name, and reads where it was downloaded from in the note your browser keeps on
        it. It reads a few small settings files, such as a project's .nvmrc (which Node version it uses) and Steam's list
        of installed games (when each was last played), and it asks git, Docker, and Podman about the projects, images,
        and containers they manage.
      </p>
      <h5>What it keeps</h5>
      <p>
        Everything it learns stays in a database on this computer, in{' '}
        <span class="mono">{dataFolderText(dataFolder, home)}</span>. Delete that folder to erase it.
      </p>
      <p class="aside">We don't know how big your hentai-racecar-driver collection is, and we don't care.</p>
    </div>
  );
}

// onClose: closes the sheet. dataFolder and home: the view's, when one is loaded.
export function PrivacySheet({ onClose, dataFolder, home }) {
  const dialog = useRef(null);
  const text = useRef(null);
  useDialog(dialog, { onEscape: onClose });
  return (
    <>
      <div class="dim" onClick={onClose} />
      <div
        class="sheet"
        role="dialog"
        aria-modal="true"
        aria-label="Privacy"
        tabIndex={-1}
        ref={dialog}
        onKeyDown={dialogScrollKeys(() => text.current)}
      >
        {/* Text only, taller than a small window: the keys scroll it from the moment the sheet
            opens with the focus on itself, and when the text has the focus. */}
        <section class="set" ref={text} {...scrollRegion('Privacy text')}>
          <h4>Privacy</h4>
          <PrivacyText dataFolder={dataFolder} home={home} />
        </section>
        <DoneBar onDone={onClose} />
      </div>
    </>
  );
}
