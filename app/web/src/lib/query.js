// Keys of the page's address (its query part).
export function addressKey(key, search = typeof window === 'undefined' ? '' : window.location.search) {
  return new URLSearchParams(search).get(key);
}
