// The named-frame graph: transform rows (parent frame, child frame, translation, rotation) from
// chunks of any entity. Per child frame, the timed row at the cursor wins over the static one.

import type { Message } from "./format.js";
import { TimedRing, type Cursor } from "./timeline.js";

export interface Edge {
  parent: string;
  translation: [number, number, number];
  quaternion: [number, number, number, number]; // x, y, z, w
}

// One child frame's timed rows on one timeline: the parent and the seven numbers per row in columns.
class TimedEdges extends TimedRing {
  private numbers = new Float32Array(0); // translation, quaternion x y z w
  private parents: string[] = [];
  // The edge read last, handed out again while its row stands (the page reads it every frame).
  private cached: { slot: number; edge: Edge } | null = null;

  add(ns: bigint, parent: string, t: Float32Array | undefined, q: Float32Array | undefined, row: number): void {
    const s = this.place(ns);
    if (s < 0) return;
    const n = this.numbers;
    for (let k = 0; k < 3; ++k) n[7 * s + k] = t ? t[3 * row + k] : 0;
    for (let k = 0; k < 4; ++k) n[7 * s + 3 + k] = q ? q[4 * row + k] : k === 3 ? 1 : 0;
    this.parents[s] = parent;
  }

  at(ns: bigint): Edge | undefined {
    const i = this.find(ns);
    if (i < 0) return undefined;
    const s = this.slot(i);
    if (this.cached?.slot === s) return this.cached.edge;
    const n = this.numbers;
    const edge: Edge = {
      parent: this.parents[s],
      translation: [n[7 * s], n[7 * s + 1], n[7 * s + 2]],
      quaternion: [n[7 * s + 3], n[7 * s + 4], n[7 * s + 5], n[7 * s + 6]],
    };
    this.cached = { slot: s, edge };
    return edge;
  }

  protected relayout(capacity: number): void {
    const numbers = new Float32Array(7 * capacity);
    const parents: string[] = new Array(capacity);
    for (let i = 0; i < this.length; ++i) {
      const s = this.slot(i);
      numbers.set(this.numbers.subarray(7 * s, 7 * s + 7), 7 * i);
      parents[i] = this.parents[s];
    }
    this.numbers = numbers;
    this.parents = parents;
    this.cached = null;
  }

  protected copySlot(from: number, to: number): void {
    this.numbers.copyWithin(7 * to, 7 * from, 7 * from + 7);
    this.parents[to] = this.parents[from];
    if (this.cached?.slot === to) this.cached = null;
  }

  protected release(slot: number): void {
    if (this.cached?.slot === slot) this.cached = null;
  }
}

interface ChildEdges {
  static?: Edge;
  timed: Map<string, TimedEdges>;
}

// The implicit frame of an entity: "tf#/viz/hand" is the frame of viz/hand.
export const ENTITY_FRAME_PREFIX = "tf#/";

export class FrameGraph {
  private readonly children = new Map<string, ChildEdges>();

  clear(): void {
    this.children.clear();
  }

  // Takes the chunk's transform rows; false when the chunk carries none.
  applyChunk(m: Message): boolean {
    const col = (name: string) => m.components.find((c) => c.name === `Transform3D.${name}`);
    const parents = col("parent_frame")?.texts;
    const childs = col("child_frame")?.texts;
    if (!parents || !childs || m.rows === undefined) return false;
    const t = col("translation")?.values as Float32Array | undefined;
    const q = col("quaternion")?.values as Float32Array | undefined;
    for (let r = 0; r < m.rows; ++r) {
      let e = this.children.get(childs[r]);
      if (!e) this.children.set(childs[r], (e = { timed: new Map() }));
      if (!m.timeColumn) {
        e.static = {
          parent: parents[r],
          translation: t ? [t[3 * r], t[3 * r + 1], t[3 * r + 2]] : [0, 0, 0],
          quaternion: q ? [q[4 * r], q[4 * r + 1], q[4 * r + 2], q[4 * r + 3]] : [0, 0, 0, 1],
        };
        continue;
      }
      const tl = m.timeColumn.timeline;
      let list = e.timed.get(tl);
      if (!list) e.timed.set(tl, (list = new TimedEdges()));
      list.add(m.timeColumn.values[r], parents[r], t, q, r);
    }
    return true;
  }

  // The edge into `child` at the cursor: the latest timed row at or before it, else the static one.
  edge(child: string, cursor: Cursor | null): Edge | undefined {
    const e = this.children.get(child);
    if (!e) return undefined;
    if (cursor) {
      const t = e.timed.get(cursor.timeline)?.at(cursor.ns);
      if (t) return t;
    }
    return e.static;
  }
}
