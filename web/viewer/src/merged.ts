// The opaque asset copies of many entities (a hand's link meshes, all of one material) drawn in one
// call: their triangles put together into one mesh in the shared scene's space, refilled whenever
// the scene changes. A view that shows every one of those entities with their assets draws the
// merged mesh in place of theirs; a view that shows only some draws each on its own, as a pick does.
// The page looks the same either way: the same triangles, normals and colours, the same material.

import { BufferAttribute, BufferGeometry, Color, DynamicDrawUsage, Matrix3, Matrix4, Mesh, MeshStandardMaterial, Vector3, type Group } from "three";

import type { Drawn } from "./draw.js";
import { OPAQUE_BY_VERTEX, rgb } from "./instances.js";

const world = new Matrix4();
const normalMatrix = new Matrix3();
const v = new Vector3();
const color = new Color();

export class MergedAssets {
  readonly mesh: Mesh<BufferGeometry, MeshStandardMaterial>;
  members: string[] = []; // the entities whose copies it holds, when there are two or more

  constructor(root: Group) {
    // As the instances' own material (instances.ts), with the copies' colours per vertex.
    this.mesh = new Mesh(new BufferGeometry(), OPAQUE_BY_VERTEX);
    this.mesh.matrixAutoUpdate = false;
    this.mesh.visible = false;
    root.add(this.mesh);
  }

  // Takes every entity's copies where the entities are placed now.
  update(drawn: Map<string, { drawn: Drawn }>): void {
    const members: [string, Drawn][] = [];
    let vertices = 0;
    for (const [entity, d] of drawn) {
      const copies = d.drawn.assetCopies();
      if (!copies) continue;
      members.push([entity, d.drawn]);
      vertices += copies.matrices.length * copies.geometry.attributes.position.count;
    }
    this.members = members.length > 1 ? members.map(([e]) => e) : [];
    if (this.members.length === 0) return;
    const g = this.ensure(vertices);
    const pos = g.attributes.position.array as Float32Array;
    const nor = g.attributes.normal.array as Float32Array;
    const col = g.attributes.color.array as Float32Array;
    let at = 0;
    for (const [, d] of members) {
      const copies = d.assetCopies()!;
      const p = copies.geometry.attributes.position.array as ArrayLike<number>;
      const n = copies.geometry.attributes.normal.array as ArrayLike<number>;
      color.setHex(rgb(copies.color));
      for (const m of copies.matrices) {
        world.multiplyMatrices(d.object.matrix, m);
        normalMatrix.getNormalMatrix(world);
        for (let i = 0; i < p.length; i += 3, at += 3) {
          v.set(p[i], p[i + 1], p[i + 2]).applyMatrix4(world);
          pos[at] = v.x;
          pos[at + 1] = v.y;
          pos[at + 2] = v.z;
          v.set(n[i], n[i + 1], n[i + 2]).applyMatrix3(normalMatrix).normalize();
          nor[at] = v.x;
          nor[at + 1] = v.y;
          nor[at + 2] = v.z;
          col[at] = color.r;
          col[at + 1] = color.g;
          col[at + 2] = color.b;
        }
      }
    }
    for (const name of ["position", "normal", "color"]) g.attributes[name].needsUpdate = true;
    g.setDrawRange(0, vertices);
    g.computeBoundingSphere();
  }

  // Buffers for at least n vertices, grown by doubling.
  private ensure(n: number): BufferGeometry {
    const g = this.mesh.geometry;
    const capacity = g.attributes.position?.count ?? 0;
    if (n <= capacity) return g;
    const size = Math.max(n, 2 * capacity);
    const next = new BufferGeometry();
    for (const name of ["position", "normal", "color"]) next.setAttribute(name, new BufferAttribute(new Float32Array(3 * size), 3).setUsage(DynamicDrawUsage));
    g.dispose();
    this.mesh.geometry = next;
    return next;
  }
}
