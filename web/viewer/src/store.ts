// The page's scene state: per entity, the static value of each component (a later static value
// replaces it) and its timed values; the value at the time cursor is the latest timed one at or
// before the cursor, else the static one. Components are kept apart, so a mesh's static triangle
// indices and its timed vertex data join at the cursor. Transform rows of chunks form the
// named-frame graph (frames.ts).

import type { Component, Message, TimelineKind } from "./format.js";
import { FrameGraph } from "./frames.js";
import { insertTimed, latestAtOrBefore, type Cursor } from "./timeline.js";

export type { Cursor } from "./timeline.js";

export interface Timed {
  ns: bigint;
  component: Component;
}

class ComponentHistory {
  static?: Component;
  timed = new Map<string, Timed[]>(); // by timeline, ascending

  addTimed(timeline: string, ns: bigint, component: Component): void {
    let list = this.timed.get(timeline);
    if (!list) this.timed.set(timeline, (list = []));
    insertTimed(list, { ns, component });
  }

  timedOn(timeline: string): readonly Timed[] {
    return this.timed.get(timeline) ?? [];
  }

  at(cursor: Cursor | null): Component | undefined {
    if (cursor) {
      const list = this.timed.get(cursor.timeline);
      if (list) {
        const t = latestAtOrBefore(list, cursor.ns);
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

  clear(): void {
    this.entities.clear();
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
          for (const c of m.components) this.history(m.entity, c.name).addTimed(t.timeline, t.ns, c);
        }
      } else {
        // Timed without any timeline set: it holds from the start.
        for (const c of m.components) this.history(m.entity, c.name).addTimed("", -(1n << 63n), c);
      }
    } else {
      const tc = m.timeColumn;
      if (tc) for (const ns of tc.values) this.seeTime(tc.timeline, tc.type, ns);
      if (!this.frames.applyChunk(m)) {
        // Columns other than transform rows: one batch at the first row's time.
        if (!tc || tc.values.length === 0) this.setStatic(m.entity, m.components);
        else for (const c of m.components) this.history(m.entity, c.name).addTimed(tc.timeline, tc.values[0], c);
      }
    }
    ++counts.applied;
    ++this.version;
    return true;
  }

  component(entity: string, name: string, cursor: Cursor | null): Component | undefined {
    return this.entities.get(entity)?.get(name)?.at(cursor);
  }

  // Every timed value of a component on a timeline, oldest first.
  timedValues(entity: string, name: string, timeline: string): readonly Timed[] {
    return this.entities.get(entity)?.get(name)?.timedOn(timeline) ?? [];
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
