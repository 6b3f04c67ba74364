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
// A component's newest value stays, and static values are never dropped.

import { recycle, type Component, type Message, type TimelineKind } from "./format.js";
import { FrameGraph } from "./frames.js";
import { insertTimed, latestAtOrBefore, type Cursor } from "./timeline.js";

export type { Cursor } from "./timeline.js";

// The page's own setting: what the timed values of the whole page may hold.
export const HISTORY_BUDGET_BYTES = 192 * 2 ** 20;
// What a value holds besides its elements: the records around them on the JavaScript heap.
const VALUE_OVERHEAD_BYTES = 256;

export function valueBytes(c: Component): number {
  let n = VALUE_OVERHEAD_BYTES + (c.values?.byteLength ?? 0);
  if (c.texts) for (const t of c.texts) n += 16 + 2 * t.length;
  return n;
}

export interface Timed {
  ns: bigint;
  component: Component;
  bytes: number;
}

// One component's values on one timeline, ascending, and the bytes they hold.
class TimedValues {
  readonly values: Timed[] = [];
  bytes = 0;
}

class ComponentHistory {
  static?: Component;
  timed = new Map<string, TimedValues>(); // by timeline

  at(cursor: Cursor | null): Component | undefined {
    if (cursor) {
      const list = this.timed.get(cursor.timeline);
      if (list) {
        const t = latestAtOrBefore(list.values, cursor.ns);
        if (t) return t.component;
      }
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
  private held = 0;
  // How many timed lists hold each value (a value logged on two timelines is in two); a value no
  // list holds gives its buffer back for the next one.
  private holders = new WeakMap<Component, number>();

  constructor(readonly budgetBytes = HISTORY_BUDGET_BYTES) {}

  // The bytes the timed values hold now.
  get heldBytes(): number {
    return this.held;
  }

  clear(): void {
    this.entities.clear();
    this.lists = [];
    this.held = 0;
    this.frames.clear();
    this.timelines.clear();
    this.counts.clear();
    ++this.version;
  }

  // Takes a data message or a chunk; other kinds are the layout's. Returns whether it was taken.
  apply(m: Message): boolean {
    if ((m.kind !== "data" && m.kind !== "chunk") || m.entity === undefined) return false;
    const counts = this.countsOf(m.entity);
    ++counts.received;
    if (m.kind === "data") {
      if (m.isStatic) this.setStatic(m.entity, m.components);
      else if (m.times && m.times.length > 0) {
        for (const t of m.times) {
          this.seeTime(t.timeline, t.type, t.ns);
          for (const c of m.components) this.addTimed(m.entity, c, t.timeline, t.ns);
        }
      } else {
        // Timed without any timeline set: it holds from the start.
        for (const c of m.components) this.addTimed(m.entity, c, "", -(1n << 63n));
      }
    } else {
      const tc = m.timeColumn;
      if (tc) for (const ns of tc.values) this.seeTime(tc.timeline, tc.type, ns);
      if (!this.frames.applyChunk(m)) {
        // Columns other than transform rows: one batch at the first row's time.
        if (!tc || tc.values.length === 0) this.setStatic(m.entity, m.components);
        else for (const c of m.components) this.addTimed(m.entity, c, tc.timeline, tc.values[0]);
      }
    }
    if (this.held > this.budgetBytes) this.trim();
    ++counts.applied;
    ++this.version;
    return true;
  }

  component(entity: string, name: string, cursor: Cursor | null): Component | undefined {
    return this.entities.get(entity)?.get(name)?.at(cursor);
  }

  // Every timed value of a component on a timeline, oldest first.
  timedValues(entity: string, name: string, timeline: string): readonly Timed[] {
    return this.entities.get(entity)?.get(name)?.timed.get(timeline)?.values ?? [];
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

  private addTimed(entity: string, c: Component, timeline: string, ns: bigint): void {
    const h = this.history(entity, c.name);
    let list = h.timed.get(timeline);
    if (!list) {
      h.timed.set(timeline, (list = new TimedValues()));
      this.lists.push(list);
    }
    const bytes = valueBytes(c);
    const l = list;
    this.holders.set(c, (this.holders.get(c) ?? 0) + 1);
    insertTimed(l.values, { ns, component: c, bytes }, (old) => this.dropped(l, old));
    l.bytes += bytes;
    this.held += bytes;
  }

  private dropped(list: TimedValues, old: Timed): void {
    list.bytes -= old.bytes;
    this.held -= old.bytes;
    const n = (this.holders.get(old.component) ?? 1) - 1;
    if (n > 0) this.holders.set(old.component, n);
    else {
      this.holders.delete(old.component);
      if (old.component.values) recycle(old.component.values);
    }
  }

  // Brings the held bytes down to a little below the budget, so that the next pass waits for a
  // few more frames: every history above one level loses its oldest values until it is at or
  // under it. The level is the one at which the histories together fit (water filling).
  private trim(): void {
    const target = this.budgetBytes - Math.floor(this.budgetBytes / 32);
    for (let pass = 0; pass < 4 && this.held > target; ++pass) {
      const lists = this.lists.filter((l) => l.values.length > 1).sort((a, b) => b.bytes - a.bytes);
      let rest = 0;
      for (const l of lists) rest += l.bytes;
      // What the histories that can lose values may hold together.
      const room = target - (this.held - rest);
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
        while (l.bytes > level && l.values.length > 1) {
          this.dropped(l, l.values.shift()!);
          dropped = true;
        }
      }
      if (!dropped) break;
    }
  }

  private setStatic(entity: string, components: Component[]): void {
    for (const c of components) this.history(entity, c.name).static = c;
  }

  private history(entity: string, name: string): ComponentHistory {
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
