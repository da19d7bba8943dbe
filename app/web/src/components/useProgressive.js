// Long lists draw in steps: the first rows at once, then more after each turn of the event
// loop, so a plan of thousands of items opens without holding the window still while every
// row is made.
import { useEffect, useState } from 'preact/hooks';

export const FIRST_ROWS = 40;
export const MORE_ROWS = 400;

// How many of `total` rows to draw now; it grows to `total` by itself.
export function useProgressive(total) {
  const [shown, setShown] = useState(FIRST_ROWS);
  useEffect(() => {
    if (shown >= total) return undefined;
    const timer = setTimeout(() => setShown((n) => n + MORE_ROWS), 0);
    return () => clearTimeout(timer);
  }, [shown, total]);
  return Math.min(shown, total);
}
