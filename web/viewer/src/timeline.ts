// The time cursor and the lookup every timed value shares.

export interface Cursor {
  timeline: string;
  ns: bigint;
}

// Timed values kept per component (or frame edge) and timeline; older ones go first. A live view
// never looks far back, and an endless stream must not fill the tab's memory.
export const MAX_TIMED_VALUES = 4096;

export interface AtTime {
  ns: bigint;
}

// The latest entry at or before ns in a list sorted by time.
export function latestAtOrBefore<T extends AtTime>(list: T[], ns: bigint): T | undefined {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].ns <= ns) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 ? list[lo - 1] : undefined;
}

// Puts the entry in its place (usually the end); an entry at the same time replaces the earlier.
// `dropped` hears of every entry that leaves the list (replaced, or past the count).
export function insertTimed<T extends AtTime>(list: T[], entry: T, dropped?: (e: T) => void): void {
  let i = list.length;
  while (i > 0 && list[i - 1].ns > entry.ns) --i;
  if (i > 0 && list[i - 1].ns === entry.ns) {
    dropped?.(list[i - 1]);
    list[i - 1] = entry;
  } else list.splice(i, 0, entry);
  while (list.length > MAX_TIMED_VALUES) {
    const old = list.shift()!;
    dropped?.(old);
  }
}
