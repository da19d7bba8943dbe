// The update card of a preview outside the program (a browser on the built pages): "update=1"
// in the address shows the card for a made-up newer version, so it can be looked at without a
// download server. Inside the program the card shows only what a check found.
import { addressKey } from '../lib/query.js';

const PREVIEW_UPDATE = { current: '0.1.0', latest: '0.1.1', newer: true };

// The update the page starts with: the made-up one when the address asks for it, else none.
export function previewUpdate() {
  return addressKey('update') === '1' ? PREVIEW_UPDATE : null;
}
