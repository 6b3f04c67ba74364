// Where each entity's data sits in the world at the cursor.
// - Entity tree: a Transform3D at an entity maps its space into its parent entity's; children
//   inherit, so an entity's world is the product of the transforms along its path.
// - Named frames: an entity with a CoordinateFrame draws its data in that frame; a frame is placed
//   by its edge into its parent frame, up to a frame without one (the world) or to "tf#/{path}",
//   the frame of an entity.

import { Matrix4, Quaternion, Vector3 } from "three";

import { ENTITY_FRAME_PREFIX } from "./frames.js";
import type { Cursor, EntityStore } from "./store.js";

// A frame chain longer than this is a cycle.
const MAX_FRAME_DEPTH = 64;

export function ancestors(entity: string): string[] {
  const parts = entity.split("/").filter((p) => p !== "");
  return parts.map((_, i) => parts.slice(0, i + 1).join("/"));
}

function vec(values: ArrayLike<number> | undefined, fallback: [number, number, number]): Vector3 {
  return values && values.length >= 3 ? new Vector3(values[0], values[1], values[2]) : new Vector3(...fallback);
}

export function quaternion(values: ArrayLike<number> | undefined, at = 0): Quaternion {
  return quaternionAt(values, at, new Quaternion());
}

// The unit quaternion `at` into `out`; the identity where the values end.
export function quaternionAt(values: ArrayLike<number> | undefined, at: number, out: Quaternion): Quaternion {
  if (!values || values.length < 4 * (at + 1)) return out.identity();
  return out.set(values[4 * at], values[4 * at + 1], values[4 * at + 2], values[4 * at + 3]).normalize();
}

export class SceneTransforms {
  private readonly entityCache = new Map<string, Matrix4>();
  private readonly frameCache = new Map<string, Matrix4>();

  constructor(private readonly store: EntityStore, private cursor: Cursor | null) {}

  // A new cursor forgets what was worked out for the old one.
  at(cursor: Cursor | null): this {
    this.cursor = cursor;
    this.entityCache.clear();
    this.frameCache.clear();
    return this;
  }

  // The entity's own Transform3D (parent from entity), identity when it has none.
  local(entity: string): Matrix4 {
    const c = (name: string) => this.store.component(entity, `Transform3D.${name}`, this.cursor)?.values as Float32Array | undefined;
    const t = c("translation");
    const q = c("quaternion");
    const s = c("scale");
    if (!t && !q && !s) return new Matrix4();
    return new Matrix4().compose(vec(t, [0, 0, 0]), quaternion(q), vec(s, [1, 1, 1]));
  }

  // World from the entity's space along the entity tree.
  entityWorld(entity: string): Matrix4 {
    const hit = this.entityCache.get(entity);
    if (hit) return hit;
    const path = ancestors(entity);
    const parent = path.length > 1 ? this.entityWorld(path[path.length - 2]) : new Matrix4();
    const m = parent.clone().multiply(this.local(entity));
    this.entityCache.set(entity, m);
    return m;
  }

  // World from the named frame.
  frameWorld(frame: string, depth = 0): Matrix4 {
    const hit = this.frameCache.get(frame);
    if (hit) return hit;
    let m: Matrix4;
    if (frame.startsWith(ENTITY_FRAME_PREFIX)) {
      m = this.entityWorld(frame.slice(ENTITY_FRAME_PREFIX.length));
    } else {
      const edge = this.store.frames.edge(frame, this.cursor);
      if (!edge || depth >= MAX_FRAME_DEPTH) {
        m = new Matrix4();
      } else {
        const parentFromChild = new Matrix4().compose(new Vector3(...edge.translation), quaternion(edge.quaternion), new Vector3(1, 1, 1));
        m = this.frameWorld(edge.parent, depth + 1).clone().multiply(parentFromChild);
      }
    }
    this.frameCache.set(frame, m);
    return m;
  }

  // World from the space the entity's data is given in.
  dataWorld(entity: string): Matrix4 {
    const frame = this.store.component(entity, "CoordinateFrame.frame", this.cursor)?.texts?.[0];
    return frame !== undefined ? this.frameWorld(frame) : this.entityWorld(entity);
  }
}

// View coordinates: the directions of the data's X, Y and Z (1 up, 2 down, 3 right, 4 left,
// 5 forward, 6 back) as a matrix into three.js's space (X right, Y up, Z back). A left-handed
// choice comes out as a mirror.
const DIRECTIONS: Record<number, [number, number, number]> = {
  1: [0, 1, 0], 2: [0, -1, 0], 3: [1, 0, 0], 4: [-1, 0, 0], 5: [0, 0, -1], 6: [0, 0, 1],
};

export function viewCoordinatesBasis(xyz: ArrayLike<number>): Matrix4 | null {
  const axes = [0, 1, 2].map((i) => DIRECTIONS[xyz[i]]);
  if (axes.some((a) => a === undefined)) return null;
  const m = new Matrix4().makeBasis(new Vector3(...axes[0]), new Vector3(...axes[1]), new Vector3(...axes[2]));
  return Math.abs(m.determinant()) === 1 ? m : null;
}
