// Texts the user reads for sizes, times and how data comes back. Sizes are decimal
// (1 GB = 1,000,000,000 bytes) and dates are local.
//
// Sizes are rounded in whole numbers (BigInt), never in floating point: 1,450,000,000 bytes
// must read 1.5 GB, and a float division would give 1.4499999... and round down.

const GB = 1_000_000_000n;
const MB = 1_000_000n;

// A byte count from the view as a BigInt. Counts are whole numbers; anything else is cut to
// one, and what is not a number at all counts as 0.
function toBig(bytes) {
  if (typeof bytes === 'bigint') return bytes;
  const n = Number(bytes);
  if (!Number.isFinite(n)) return 0n;
  return BigInt(Math.trunc(n));
}

// value / unit rounded to `decimals` places, halves up, written with exactly that many places.
function divideRounded(value, unit, decimals) {
  const negative = value < 0n;
  const magnitude = negative ? -value : value;
  const scale = 10n ** BigInt(decimals);
  const scaled = (magnitude * scale * 2n + unit) / (unit * 2n);
  let text = (scaled / scale).toString();
  if (decimals > 0) text += '.' + (scaled % scale).toString().padStart(decimals, '0');
  return negative && scaled !== 0n ? '-' + text : text;
}

function abs(value) {
  return value < 0n ? -value : value;
}

export function formatSize(bytes) {
  const b = toBig(bytes);
  const m = abs(b);
  if (m >= 100n * GB) return divideRounded(b, GB, 0) + ' GB';
  if (m * 10n >= GB || m === 0n) return divideRounded(b, GB, 1) + ' GB';
  return divideRounded(b, MB, 0) + ' MB';
}

export function formatGbNumber(bytes) {
  const b = toBig(bytes);
  return divideRounded(b, GB, abs(b) >= 100n * GB ? 0 : 1);
}

// The home folder the view names (its `home`), once a view has been read; null before.
let knownHome = null;

// An absolute home folder without trailing "/", or null ("/" and relative texts are no home).
function plainHome(home) {
  if (typeof home !== 'string' || !home.startsWith('/')) return null;
  const trimmed = home.replace(/\/+$/, '');
  return trimmed === '' ? null : trimmed;
}

export function rememberHome(home) {
  knownHome = plainHome(home);
}

// The home folder written as "~", by whole path components: with home /home/ann,
// /home/annex stays as it is. Without a known home (a preview whose view names none), a
// leading "/home/<name>", "/Users/<name>" or "/root" counts as one.
export function shortPath(path, home = knownHome) {
  if (!path) return '';
  const h = plainHome(home);
  if (h) {
    if (path === h) return '~';
    return path.startsWith(h + '/') ? '~' + path.slice(h.length) : path;
  }
  for (const prefix of ['/home/', '/Users/']) {
    if (path.startsWith(prefix)) {
      const rest = path.slice(prefix.length);
      const slash = rest.indexOf('/');
      const name = slash === -1 ? rest : rest.slice(0, slash);
      if (name === '') return path;
      return '~' + (slash === -1 ? '' : rest.slice(slash));
    }
  }
  if (path === '/root' || path.startsWith('/root/')) return '~' + path.slice('/root'.length);
  return path;
}

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// n / unit rounded to a whole number, halves up.
function roundedRatio(n, unit) {
  return Math.floor((2 * n + unit) / (2 * unit));
}

export function formatAgo(at, now = nowSeconds()) {
  const n = Math.max(0, Math.floor(now - at));
  if (n < 90) return 'just now';
  if (n < 3600) return roundedRatio(n, 60) + ' min ago';
  if (n < 86400) return roundedRatio(n, 3600) + ' hr ago';
  return roundedRatio(n, 86400) + ' days ago';
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function formatMonthDay(at) {
  const d = new Date(at * 1000);
  return MONTHS[d.getMonth()] + ' ' + d.getDate();
}

function sameDate(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "Today", "Yesterday" or the month and day, by local calendar date: 23:55 yesterday and
// 00:05 today are ten minutes apart but on two days.
export function formatDayLabel(at, now = nowSeconds()) {
  const d = new Date(at * 1000);
  const today = new Date(now * 1000);
  if (sameDate(d, today)) return 'Today';
  // Built from the calendar fields, so a day of 23 or 25 hours changes nothing.
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1, 12);
  if (sameDate(d, yesterday)) return 'Yesterday';
  return formatMonthDay(at);
}

export const replaceLabels = Object.freeze({
  free: 'Free',
  rebuild: 'Rebuild',
  download: 'Download',
  gone: 'Yours alone',
});
