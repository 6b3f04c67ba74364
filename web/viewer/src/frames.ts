// The named-frame graph: transform rows (parent frame, child frame, translation, rotation) from
// chunks of any entity. Per child frame, the timed row at the cursor wins over the static one.

import type { Message } from "./format.js";
import { insertTimed, latestAtOrBefore, type Cursor } from "./timeline.js";

export interface Edge {
  parent: string;
  translation: [number, number, number];
  quaternion: [number, number, number, number]; // x, y, z, w
}

interface TimedEdge {
  ns: bigint;
  edge: Edge;
}

interface ChildEdges {
  static?: Edge;
  timed: Map<string, TimedEdge[]>;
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
      const edge: Edge = {
        parent: parents[r],
        translation: t ? [t[3 * r], t[3 * r + 1], t[3 * r + 2]] : [0, 0, 0],
        quaternion: q ? [q[4 * r], q[4 * r + 1], q[4 * r + 2], q[4 * r + 3]] : [0, 0, 0, 1],
      };
      let e = this.children.get(childs[r]);
      if (!e) this.children.set(childs[r], (e = { timed: new Map() }));
      if (!m.timeColumn) {
        e.static = edge;
        continue;
      }
      const tl = m.timeColumn.timeline;
      let list = e.timed.get(tl);
      if (!list) e.timed.set(tl, (list = []));
      insertTimed(list, { ns: m.timeColumn.values[r], edge });
    }
    return true;
  }

  // The edge into `child` at the cursor: the latest timed row at or before it, else the static one.
  edge(child: string, cursor: Cursor | null): Edge | undefined {
    const e = this.children.get(child);
    if (!e) return undefined;
    if (cursor) {
      const list = e.timed.get(cursor.timeline);
      const t = list ? latestAtOrBefore(list, cursor.ns) : undefined;
      if (t) return t.edge;
    }
    return e.static;
  }
}
