// The page's scene state: per entity, the static value of each component (a later static value
// replaces it) and its timed values; the value at the time cursor is the latest timed one at or
// before the cursor, else the static one. Components are kept apart, so a mesh's static triangle
// indices and its timed vertex data join at the cursor. Transform rows of chunks form the
// named-frame graph (frames.ts).
//
// Timed values are held within a byte budget as well as a count: a mesh of 70 KB a frame would
// otherwise fill the tab's memory within a minute. Over the budget, the histories holding the most
// bytes lose their oldest values first, down to one level for all of them, so heavy components
// (meshes, point clouds) keep a few seconds and light ones (the charts' scalars) their full count.
// A component's newest value stays, and static values are never dropped. A history's small values
// live in columns of its own, not as records on the heap (see TimedValues).

import { elementsIn, elementSize, recycle, type Component, type ElementType, type Message, type TimelineKind } from "./format.js";
import { FrameGraph } from "./frames.js";
import { TimedRing, type Cursor } from "./timeline.js";

export type { Cursor } from "./timeline.js";

// The page's own setting: what the timed values of the whole page may hold.
export const HISTORY_BUDGET_BYTES = 192 * 2 ** 20;
// A value of up to this many bytes is copied into its history's columns: its own records (the
// value, its array, its buffer) would weigh more than its elements, and the collector would walk
// them all on every pass. Larger ones (meshes, point clouds) are kept as they came.
const INLINE_MAX_BYTES = 4096;
// What a value kept as it came holds besides its elements: its records on the JavaScript heap.
const RECORD_OVERHEAD_BYTES = 256;
// What a value in the columns holds besides its elements: its time and its slot.
const INLINE_OVERHEAD_BYTES = 16;

function inlined(c: Component): boolean {
  return c.values !== undefined && c.values.byteLength <= INLINE_MAX_BYTES;
}

function recordBytes(c: Component): number {
  let n = RECORD_OVERHEAD_BYTES + (c.values?.byteLength ?? 0);
  if (c.texts) for (const t of c.texts) n += 16 + 2 * t.length;
  return n;
}

// What one timed value of the component holds in the history.
export function valueBytes(c: Component): number {
  return inlined(c) ? c.values!.byteLength + INLINE_OVERHEAD_BYTES : recordBytes(c);
}

export interface Timed {
  ns: bigint;
  component: Component;
}

// Where the bytes of every history are counted, and whoever else holds a value kept as it came.
interface Holder {
  held: number;
  letGo(c: Component): void;
}

interface Format {
  name: string;
  type: Exclude<ElementType, "text">;
  shape: number[];
  stride: number; // bytes
  count: number; // elements
}

// One component's values on one timeline, oldest first, and the bytes they hold: values of one
// small format (the first small value's) in one buffer, every other value as it came.
export class TimedValues extends TimedRing {
  bytes = 0;
  private format: Format | null = null;
  private data = new Uint8Array(0);
  private view: ArrayLike<number | bigint> = this.data; // the data as elements of the format's type
  private records: (Component | undefined)[] = [];
  // The value read last, handed out again while its slot holds it: the drawing tells a changed
  // value from an unchanged one by its identity.
  private cached: { slot: number; component: Component } | null = null;

  constructor(private readonly holder: Holder) {
    super();
  }

  // Takes a value at ns; true when the history keeps the value's own record (and its buffer).
  add(ns: bigint, c: Component): boolean {
    const inline = this.fits(c);
    const s = this.place(ns);
    if (s < 0) return false;
    let bytes: number;
    if (inline) {
      const v = c.values!;
      this.data.set(new Uint8Array(v.buffer, v.byteOffset, v.byteLength), s * this.format!.stride);
      this.records[s] = undefined;
      bytes = this.format!.stride + INLINE_OVERHEAD_BYTES;
    } else {
      this.records[s] = c;
      bytes = recordBytes(c);
    }
    this.bytes += bytes;
    this.holder.held += bytes;
    return !inline;
  }

  // The latest value at or before ns.
  at(ns: bigint): Component | undefined {
    const i = this.find(ns);
    return i < 0 ? undefined : this.valueIn(this.slot(i));
  }

  valueAt(i: number): Component {
    return this.valueIn(this.slot(i));
  }

  // Element k of value i as a number; NaN past its end.
  elementAt(i: number, k: number): number {
    const s = this.slot(i);
    const r = this.records[s];
    if (r) return r.values && k < r.values.length ? Number(r.values[k]) : NaN;
    return k < this.format!.count ? Number(this.view[s * this.format!.count + k]) : NaN;
  }

  shapeAt(i: number): number[] {
    return this.records[this.slot(i)]?.shape ?? this.format!.shape;
  }

  shrinkIfSparse(): void {
    super.shrinkIfSparse();
  }

  private valueIn(s: number): Component {
    const r = this.records[s];
    if (r) return r;
    if (this.cached?.slot === s) return this.cached.component;
    const f = this.format!;
    const component: Component = { name: f.name, type: f.type, shape: f.shape, values: elementsIn(f.type, this.data.buffer as ArrayBuffer, s * f.stride, f.count) };
    this.cached = { slot: s, component };
    return component;
  }

  // Whether the value goes into the columns; the first one that may sets their format.
  private fits(c: Component): boolean {
    if (!inlined(c) || c.type === "text") return false;
    const f = this.format;
    const v = c.values!;
    if (f) return f.type === c.type && f.stride === v.byteLength && f.shape.length === c.shape.length && f.shape.every((d, i) => d === c.shape[i]);
    this.format = { name: c.name, type: c.type, shape: c.shape, stride: v.byteLength, count: v.length };
    this.setData(new Uint8Array(this.capacity * v.byteLength));
    return true;
  }

  private setData(data: Uint8Array): void {
    this.data = data;
    this.view = this.format ? elementsIn(this.format.type, data.buffer as ArrayBuffer, 0, data.byteLength / elementSize(this.format.type)) : data;
    this.cached = null;
  }

  protected relayout(capacity: number): void {
    const stride = this.format?.stride ?? 0;
    const data = new Uint8Array(capacity * stride);
    const records: (Component | undefined)[] = new Array(capacity);
    for (let i = 0; i < this.length; ++i) {
      const s = this.slot(i);
      if (stride > 0) data.set(this.data.subarray(s * stride, (s + 1) * stride), i * stride);
      records[i] = this.records[s];
    }
    this.records = records;
    this.setData(data);
  }

  protected copySlot(from: number, to: number): void {
    const stride = this.format?.stride ?? 0;
    if (stride > 0) this.data.copyWithin(to * stride, from * stride, (from + 1) * stride);
    this.records[to] = this.records[from];
    if (this.cached?.slot === to) this.cached = null;
  }

  protected release(slot: number): void {
    if (this.cached?.slot === slot) this.cached = null;
    const r = this.records[slot];
    const bytes = r ? recordBytes(r) : this.format!.stride + INLINE_OVERHEAD_BYTES;
    this.bytes -= bytes;
    this.holder.held -= bytes;
    if (r) {
      this.records[slot] = undefined;
      this.holder.letGo(r);
    }
  }
}

class ComponentHistory {
  static?: Component;
  timed = new Map<string, TimedValues>(); // by timeline

  at(cursor: Cursor | null): Component | undefined {
    if (cursor) {
      const t = this.timed.get(cursor.timeline)?.at(cursor.ns);
      if (t) return t;
    }
    return this.static;
  }
}

export interface EntityCounts {
  received: number;
  applied: number;
}

export interface TimelineInfo {
  type: TimelineKind;
  newest: bigint;
}

export class EntityStore {
  readonly entities = new Map<string, Map<string, ComponentHistory>>();
  readonly frames = new FrameGraph();
  readonly timelines = new Map<string, TimelineInfo>(); // in the order first seen
  readonly counts = new Map<string, EntityCounts>();
  // Bumped by every change, so that the drawing knows when to look again.
  version = 0;
  private lists: TimedValues[] = [];
  // The bytes of every history, and the values kept as they came: how many histories hold each (a
  // value logged on two timelines is in two); a value no history holds gives its buffer back for
  // the next one.
  private readonly holder = new (class implements Holder {
    held = 0;
    private counts = new WeakMap<Component, number>();
    hold(c: Component): void {
      this.counts.set(c, (this.counts.get(c) ?? 0) + 1);
    }
    letGo(c: Component): void {
      const n = (this.counts.get(c) ?? 1) - 1;
      if (n > 0) this.counts.set(c, n);
      else {
        this.counts.delete(c);
        if (c.values) recycle(c.values);
      }
    }
  })();

  constructor(readonly budgetBytes = HISTORY_BUDGET_BYTES) {}

  // The bytes the timed values hold now.
  get heldBytes(): number {
    return this.holder.held;
  }

  clear(): void {
    this.entities.clear();
    this.lists = [];
    this.holder.held = 0;
    this.frames.clear();
    this.timelines.clear();
    this.counts.clear();
    ++this.version;
  }

  // Takes a data message or a chunk; other kinds are the layout's. Returns whether it was taken.
  // The message's buffers become the store's: what it does not keep goes back for the values of
  // the messages after it.
  apply(m: Message): boolean {
    if ((m.kind !== "data" && m.kind !== "chunk") || m.entity === undefined) return false;
    const counts = this.countsOf(m.entity);
    ++counts.received;
    if (m.kind === "data") {
      if (m.isStatic) this.setStatic(m.entity, m.components);
      else if (m.times && m.times.length > 0) {
        for (const t of m.times) this.seeTime(t.timeline, t.type, t.ns);
        for (const c of m.components) this.addTimed(m.entity, c, m.times);
      } else {
        // Timed without any timeline set: it holds from the start.
        for (const c of m.components) this.addTimed(m.entity, c, [{ timeline: "", ns: -(1n << 63n) }]);
      }
    } else {
      const tc = m.timeColumn;
      if (tc) for (const ns of tc.values) this.seeTime(tc.timeline, tc.type, ns);
      if (this.frames.applyChunk(m)) {
        // The rows are copied into the frame graph.
        for (const c of m.components) if (c.values) recycle(c.values);
        if (tc) recycle(tc.values);
      } else if (!tc || tc.values.length === 0) {
        // Columns other than transform rows: one batch at the first row's time.
        this.setStatic(m.entity, m.components);
      } else {
        for (const c of m.components) this.addTimed(m.entity, c, [{ timeline: tc.timeline, ns: tc.values[0] }]);
      }
    }
    if (this.holder.held > this.budgetBytes) this.trim();
    ++counts.applied;
    ++this.version;
    return true;
  }

  component(entity: string, name: string, cursor: Cursor | null): Component | undefined {
    return this.entities.get(entity)?.get(name)?.at(cursor);
  }

  // A component's history on a timeline.
  history(entity: string, name: string, timeline: string): TimedValues | undefined {
    return this.entities.get(entity)?.get(name)?.timed.get(timeline);
  }

  // Every timed value of a component on a timeline, oldest first.
  timedValues(entity: string, name: string, timeline: string): Timed[] {
    const h = this.history(entity, name, timeline);
    return h ? Array.from({ length: h.length }, (_, i) => ({ ns: h.timeAt(i), component: h.valueAt(i) })) : [];
  }

  // Names of the entity's components with a value at the cursor.
  componentNames(entity: string): string[] {
    return [...(this.entities.get(entity)?.keys() ?? [])];
  }

  // The timeline the page follows (the first one seen) at its newest time.
  newestCursor(): Cursor | null {
    for (const [timeline, info] of this.timelines) if (timeline !== "") return { timeline, ns: info.newest };
    return null;
  }

  // The newest time seen on a timeline, as a cursor.
  newestOn(timeline: string): Cursor | null {
    const info = this.timelines.get(timeline);
    return info ? { timeline, ns: info.newest } : null;
  }

  private seeTime(timeline: string, type: TimelineKind, ns: bigint): void {
    const info = this.timelines.get(timeline);
    if (!info) this.timelines.set(timeline, { type, newest: ns });
    else if (ns > info.newest) info.newest = ns;
  }

  // A value on each of its timelines; a value no history keeps as it came gives its buffer back.
  private addTimed(entity: string, c: Component, times: readonly { timeline: string; ns: bigint }[]): void {
    const h = this.componentHistory(entity, c.name);
    let kept = false;
    for (const t of times) {
      let list = h.timed.get(t.timeline);
      if (!list) {
        h.timed.set(t.timeline, (list = new TimedValues(this.holder)));
        this.lists.push(list);
      }
      if (list.add(t.ns, c)) {
        this.holder.hold(c);
        kept = true;
      }
    }
    if (!kept && c.values) recycle(c.values);
  }

  // Brings the held bytes down to a little below the budget, so that the next pass waits for a
  // few more frames: every history above one level loses its oldest values until it is at or
  // under it. The level is the one at which the histories together fit (water filling).
  private trim(): void {
    const target = this.budgetBytes - Math.floor(this.budgetBytes / 64);
    for (let pass = 0; pass < 4 && this.holder.held > target; ++pass) {
      const lists = this.lists.filter((l) => l.length > 1).sort((a, b) => b.bytes - a.bytes);
      let rest = 0;
      for (const l of lists) rest += l.bytes;
      // What the histories that can lose values may hold together.
      const room = target - (this.holder.held - rest);
      let level = 0;
      if (room > 0) {
        let top = 0;
        for (let k = 1; k <= lists.length; ++k) {
          top += lists[k - 1].bytes;
          const next = k < lists.length ? lists[k].bytes : 0;
          const l = (room - (rest - top)) / k;
          if (l >= next) {
            level = l;
            break;
          }
        }
      }
      let dropped = false;
      for (const l of lists) {
        while (l.bytes > level && l.length > 1) {
          l.dropOldest();
          dropped = true;
        }
        l.shrinkIfSparse();
      }
      if (!dropped) break;
    }
  }

  private setStatic(entity: string, components: Component[]): void {
    for (const c of components) this.componentHistory(entity, c.name).static = c;
  }

  private componentHistory(entity: string, name: string): ComponentHistory {
    let e = this.entities.get(entity);
    if (!e) this.entities.set(entity, (e = new Map()));
    let h = e.get(name);
    if (!h) e.set(name, (h = new ComponentHistory()));
    return h;
  }

  private countsOf(entity: string): EntityCounts {
    let c = this.counts.get(entity);
    if (!c) this.counts.set(entity, (c = { received: 0, applied: 0 }));
    return c;
  }
}
