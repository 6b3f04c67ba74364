// The time cursor and the history every timed value shares.

export interface Cursor {
  timeline: string;
  ns: bigint;
}

// Timed values kept per component (or frame edge) and timeline; older ones go first. A live view
// never looks far back, and an endless stream must not fill the tab's memory.
export const MAX_TIMED_VALUES = 4096;

const FIRST_CAPACITY = 16;

// Entries in time order in columns of a ring (oldest first), not an object per entry: a history of
// thousands of values per component is then a few arrays for the collector, not thousands of
// objects it walks on every pass. Subclasses keep their own columns beside the times, slot by slot.
export abstract class TimedRing {
  protected times = new BigInt64Array(0); // by slot
  protected capacity = 0; // a power of two
  protected head = 0; // the slot of the oldest entry
  length = 0;

  // Where every payload column is to be copied: entry i of the ring as it is now to index i of
  // columns of the new capacity (the new oldest entry is at slot 0).
  protected abstract relayout(capacity: number): void;
  // Entry `from` (a slot) now also sits in slot `to`.
  protected abstract copySlot(from: number, to: number): void;
  // The entry in the slot leaves the history (dropped as the oldest, replaced, or pushed out).
  protected abstract release(slot: number): void;

  protected slot(i: number): number {
    return (this.head + i) & (this.capacity - 1);
  }

  timeAt(i: number): bigint {
    return this.times[this.slot(i)];
  }

  // The index of the latest entry at or before ns; -1 when there is none.
  find(ns: bigint): number {
    let lo = 0;
    let hi = this.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.times[this.slot(mid)] <= ns) lo = mid + 1;
      else hi = mid;
    }
    return lo - 1;
  }

  // Makes room for an entry at ns (usually after the newest) and returns its slot, to be filled by
  // the caller; an entry at the same time is replaced. -1: older than everything a full history
  // holds, so it would leave at once.
  protected place(ns: bigint): number {
    let i = this.length;
    while (i > 0 && this.times[this.slot(i - 1)] > ns) --i;
    if (i > 0 && this.times[this.slot(i - 1)] === ns) {
      const s = this.slot(i - 1);
      this.release(s);
      return s;
    }
    if (this.length >= MAX_TIMED_VALUES) {
      if (i === 0) return -1;
      this.dropOldest();
      --i;
    }
    if (this.length === this.capacity) this.resize(Math.max(FIRST_CAPACITY, 2 * this.capacity));
    // Later entries move one slot on.
    for (let k = this.length; k > i; --k) {
      const from = this.slot(k - 1);
      const to = this.slot(k);
      this.times[to] = this.times[from];
      this.copySlot(from, to);
    }
    ++this.length;
    const s = this.slot(i);
    this.times[s] = ns;
    return s;
  }

  dropOldest(): void {
    if (this.length === 0) return;
    this.release(this.head);
    this.head = (this.head + 1) & (this.capacity - 1);
    --this.length;
  }

  // A history trimmed far below its capacity gives most of it back.
  protected shrinkIfSparse(): void {
    if (this.capacity > FIRST_CAPACITY && this.length <= this.capacity / 4) this.resize(this.capacity / 2);
  }

  private resize(capacity: number): void {
    this.relayout(capacity);
    const times = new BigInt64Array(capacity);
    for (let i = 0; i < this.length; ++i) times[i] = this.times[this.slot(i)];
    this.times = times;
    this.capacity = capacity;
    this.head = 0;
  }
}
