// What the review sheet shows when the page is opened for a preview outside the program (a
// browser on the built pages, with a demonstration view): a made-up cleanup of the items that
// would go, so the last step can be looked at without clearing anything. Nothing here runs
// inside the program.
import { cleanOrder } from '../lib/review.js';
import { addressKey } from '../lib/query.js';

function doneResult(item) {
  return {
    id: item.id,
    how: item.how,
    ok: true,
    freed: item.how === 'trash' ? 0 : Math.round((Number(item.frees) || 0) * 0.97),
    handedOff: false,
    reason: '',
    output: '',
    freeing: false,
  };
}

// Made-up progress for a preview outside the program: most items done, one going, a few
// waiting, one that stayed, one still freeing, and a failed tool in the finished picture.
function previewOutcomes(items, finished) {
  const states = new Map();
  const n = items.length;
  items.forEach((item, i) => {
    if (finished || i / n < 0.6) states.set(item.id, { state: 'done', result: doneResult(item) });
    else if (i / n < 0.65) states.set(item.id, item.how === 'tool' ? { state: 'going', line: 'Deleting runtime…' } : { state: 'going' });
    else states.set(item.id, { state: 'queued' });
  });
  const deletes = items.filter((item) => item.how === 'delete');
  if (deletes[0]) {
    states.set(deletes[0].id, {
      state: 'done',
      result: { ...doneResult(deletes[0]), ok: false, freed: 0, reason: 'Xcode is running, so it stays for now' },
    });
  }
  if (deletes[1] && !finished) {
    states.set(deletes[1].id, {
      state: 'done',
      result: { ...doneResult(deletes[1]), freed: 0, freeing: true },
      freedNow: (Number(deletes[1].frees) || 0) * 0.4,
    });
  }
  const tool = items.find((item) => item.how === 'tool');
  if (tool && finished) {
    states.set(tool.id, {
      state: 'done',
      result: {
        ...doneResult(tool),
        ok: false,
        freed: 0,
        reason: 'It stopped with an error',
        output:
          'An error was encountered processing the command (domain=SimDiskImageErrorDomain, code=5):\nUnable to delete runtime: it is in use',
      },
    });
  }
  return states;
}

// A made-up cleanup of `send`: the ids in the order the worker would take them, and their row
// states; "finished=1" in the address shows it finished.
export function previewCleanup(send) {
  const ordered = cleanOrder(send);
  return {
    doneList: ordered.map((item) => item.id),
    states: previewOutcomes(ordered, addressKey('finished') === '1'),
  };
}
