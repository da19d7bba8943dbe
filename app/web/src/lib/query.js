// Keys of the page's address (its query part).
export function addressKey(key, search = typeof window === 'undefined' ? '' : window.location.search) {
  return new URLSearchParams(search).get(key);
}

// Every value of a key the address repeats, in order.
export function addressValues(key, search = typeof window === 'undefined' ? '' : window.location.search) {
  return new URLSearchParams(search).getAll(key);
}

// Sets keys of the page's address in place, without a new history entry: the page loaded again
// (after its web process ended, or in the program started again) reads them back and opens where
// the user was. Each key takes a text, a list of texts (the key repeated) or null (the key goes).
export function setAddressKeys(keys) {
  if (typeof window === 'undefined') return;
  const url = new URL(window.location.href);
  for (const [key, value] of Object.entries(keys)) {
    const values = value == null ? [] : Array.isArray(value) ? value.map(String) : [String(value)];
    const now = url.searchParams.getAll(key);
    if (now.length === values.length && now.every((v, i) => v === values[i])) continue;
    url.searchParams.delete(key);
    for (const v of values) url.searchParams.append(key, v);
  }
  if (url.href !== window.location.href) window.history.replaceState(window.history.state, '', url.href);
}
