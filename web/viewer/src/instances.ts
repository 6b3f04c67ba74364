// Objects reused from one frame to the next: pools of objects, and copies of one geometry at many
// poses drawn as instances of one mesh or put together into one. Shared geometries and materials
// are never disposed.

import {
  BoxGeometry, BufferAttribute, BufferGeometry, Color, DynamicDrawUsage, EdgesGeometry, Float32BufferAttribute, Group,
  InstancedBufferAttribute, InstancedMesh, LineBasicMaterial, Matrix3, Matrix4, Mesh, MeshStandardMaterial, Object3D, Vector3,
  type Material,
} from "three";

export type Rgba = [number, number, number, number];

export function rgb(c: Rgba): number {
  return (c[0] << 16) | (c[1] << 8) | c[2];
}

// Whether an object draws (alpha 0 does not): views switch visualizers off and on again by it.
export function show(o: Object3D, on: boolean): void {
  o.visible = on;
  o.userData.drawn = on;
}

export function adopt<T extends Object3D>(group: Group, visualizer: string, o: T): T {
  o.userData.visualizer = visualizer;
  o.matrixAutoUpdate = false;
  group.add(o);
  return o;
}

// Shared by every entity.
const shared = <T extends BufferGeometry | Material>(x: T): T => ((x.userData.shared = true), x);
// Sides of a cylinder: the hand's arrow shafts, two to seven pixels wide, hundreds a frame, whose
// triangles are most of what a frame rasterizes; eight sides lie within half a pixel of a circle
// at their size.
export const CYLINDER_SEGMENTS = 8;

// A cylinder of radius 1 and height 1 on Y about the origin, as three's (sides smooth, caps flat,
// faces outward), with no seam or cap centre vertices: fewer vertices to shade per copy.
export function unitCylinder(segments: number): BufferGeometry {
  const position: number[] = [];
  const normal: number[] = [];
  const index: number[] = [];
  const ring = (y: number, capNormal: number | null) => {
    for (let i = 0; i < segments; ++i) {
      const a = (2 * Math.PI * i) / segments;
      position.push(Math.sin(a), y, Math.cos(a));
      if (capNormal === null) normal.push(Math.sin(a), 0, Math.cos(a));
      else normal.push(0, capNormal, 0);
    }
  };
  ring(0.5, null); // 0..n-1: the side's top
  ring(-0.5, null); // n..2n-1: its bottom
  ring(0.5, 1); // 2n..3n-1: the top cap
  ring(-0.5, -1); // 3n..4n-1: the bottom cap
  const n = segments;
  for (let i = 0; i < n; ++i) {
    const j = (i + 1) % n;
    index.push(i, n + i, j, n + i, n + j, j);
  }
  for (let k = 1; k + 1 < n; ++k) {
    index.push(2 * n, 2 * n + k, 2 * n + k + 1);
    index.push(3 * n, 3 * n + k + 1, 3 * n + k);
  }
  const g = new BufferGeometry();
  g.setAttribute("position", new Float32BufferAttribute(position, 3));
  g.setAttribute("normal", new Float32BufferAttribute(normal, 3));
  g.setIndex(index);
  g.computeBoundingBox();
  g.computeBoundingSphere();
  return g;
}

export const UNIT_CYLINDER = shared(unitCylinder(CYLINDER_SEGMENTS));
export const UNIT_BOX_SOLID = shared(new BoxGeometry(1, 1, 1));
export const UNIT_BOX_EDGES = shared(new EdgesGeometry(UNIT_BOX_SOLID));
// White, so that an instance's colour is its colour.
const OPAQUE = shared(new MeshStandardMaterial({ color: 0xffffff }));

function finite(m: Matrix4): boolean {
  for (const e of m.elements) if (!Number.isFinite(e)) return false;
  return true;
}

// Objects reused in order from one update to the next; those left over stop drawing.
export class Pool<T extends Object3D> {
  private readonly items: T[] = [];
  private used = 0;

  constructor(private readonly group: Group, private readonly visualizer: string, private readonly make: () => T) {}

  begin(): void {
    this.used = 0;
  }

  next(): T {
    const o = this.items[this.used] ?? this.items[this.items.push(adopt(this.group, this.visualizer, this.make())) - 1];
    ++this.used;
    show(o, true);
    return o;
  }

  end(): void {
    for (let i = this.used; i < this.items.length; ++i) show(this.items[i], false);
  }
}

export function setMaterialColor(m: MeshStandardMaterial | LineBasicMaterial, c: Rgba): void {
  m.color.setHex(rgb(c));
  m.opacity = c[3] / 255;
  const transparent = c[3] < 255;
  if (m.transparent !== transparent) {
    m.transparent = transparent;
    m.needsUpdate = true;
  }
}

// The opaque copies of a geometry, either as instances of one mesh or put together into one mesh.
interface OpaqueCopies {
  begin(n: number, geometry: BufferGeometry): void;
  add(m: Matrix4, c: Rgba): void;
  end(): void;
}

class InstancedCopies implements OpaqueCopies {
  private instanced: InstancedMesh | null = null;
  private count = 0;
  private readonly color = new Color();

  constructor(private readonly group: Group, private readonly visualizer: string) {}

  begin(n: number, geometry: BufferGeometry): void {
    const capacity = this.instanced?.instanceMatrix.count ?? 0;
    if (n > capacity) {
      if (this.instanced) {
        this.group.remove(this.instanced);
        this.instanced.dispose();
      }
      const size = Math.max(n, 2 * capacity);
      const mesh = new InstancedMesh(geometry, OPAQUE, size);
      mesh.instanceMatrix.setUsage(DynamicDrawUsage);
      mesh.instanceColor = new InstancedBufferAttribute(new Float32Array(3 * size), 3).setUsage(DynamicDrawUsage);
      this.instanced = adopt(this.group, this.visualizer, mesh);
    }
    if (this.instanced) this.instanced.geometry = geometry;
    this.count = 0;
  }

  add(m: Matrix4, c: Rgba): void {
    this.instanced!.setMatrixAt(this.count, m);
    this.instanced!.setColorAt(this.count, this.color.setHex(rgb(c)));
    ++this.count;
  }

  end(): void {
    const mesh = this.instanced;
    if (!mesh) return;
    mesh.count = this.count;
    mesh.instanceMatrix.needsUpdate = true;
    mesh.instanceColor!.needsUpdate = true;
    mesh.computeBoundingSphere();
    show(mesh, this.count > 0);
  }
}

// As the instances' material, with each copy's colour on its vertices.
export const OPAQUE_BY_VERTEX = shared(new MeshStandardMaterial({ color: 0xffffff, vertexColors: true }));

// Copies of a small geometry put together, in the entity's space, into one mesh: with software
// WebGL the hand's hundreds of arrow shafts a frame cost the GPU process less as one plain draw
// than as instances, for a few thousand vertices placed here per update.
class MergedCopies implements OpaqueCopies {
  private mesh: Mesh<BufferGeometry, MeshStandardMaterial> | null = null;
  private geometry: BufferGeometry | null = null;
  private capacity = 0;
  private count = 0;
  private readonly normalMatrix = new Matrix3();
  private readonly v = new Vector3();
  private readonly color = new Color();

  constructor(private readonly group: Group, private readonly visualizer: string) {}

  begin(n: number, geometry: BufferGeometry): void {
    if (geometry !== this.geometry) {
      this.geometry = geometry;
      this.capacity = 0;
    }
    if (n > this.capacity) this.grow(Math.max(n, 2 * this.capacity));
    this.count = 0;
  }

  add(m: Matrix4, c: Rgba): void {
    const g = this.mesh!.geometry;
    const from = this.geometry!.attributes;
    const p = from.position.array as ArrayLike<number>;
    const n = from.normal?.array as ArrayLike<number> | undefined;
    const pos = g.attributes.position.array as Float32Array;
    const nor = g.attributes.normal.array as Float32Array;
    const col = g.attributes.color.array as Float32Array;
    this.normalMatrix.getNormalMatrix(m);
    this.color.setHex(rgb(c));
    const v = this.v;
    for (let i = 0, at = this.count * p.length; i < p.length; i += 3, at += 3) {
      v.set(p[i], p[i + 1], p[i + 2]).applyMatrix4(m);
      pos[at] = v.x;
      pos[at + 1] = v.y;
      pos[at + 2] = v.z;
      if (n) v.set(n[i], n[i + 1], n[i + 2]).applyMatrix3(this.normalMatrix).normalize();
      else v.set(0, 0, 1);
      nor[at] = v.x;
      nor[at + 1] = v.y;
      nor[at + 2] = v.z;
      col[at] = this.color.r;
      col[at + 1] = this.color.g;
      col[at + 2] = this.color.b;
    }
    ++this.count;
  }

  end(): void {
    const mesh = this.mesh;
    if (!mesh) return;
    const g = mesh.geometry;
    const perCopy = this.geometry!.index?.count ?? this.geometry!.attributes.position.count;
    g.setDrawRange(0, this.count * perCopy);
    for (const name of ["position", "normal", "color"]) g.attributes[name].needsUpdate = true;
    g.computeBoundingSphere();
    show(mesh, this.count > 0);
  }

  // Buffers for `size` copies, and the copies' triangles, which stay.
  private grow(size: number): void {
    const source = this.geometry!;
    const vertices = source.attributes.position.count;
    const sourceIndex = source.index?.array ?? Array.from({ length: vertices }, (_, i) => i);
    const index = new Uint32Array(size * sourceIndex.length);
    for (let k = 0; k < size; ++k) for (let i = 0; i < sourceIndex.length; ++i) index[k * sourceIndex.length + i] = sourceIndex[i] + k * vertices;
    const g = new BufferGeometry();
    for (const name of ["position", "normal", "color"]) g.setAttribute(name, new BufferAttribute(new Float32Array(3 * vertices * size), 3).setUsage(DynamicDrawUsage));
    g.setIndex(new BufferAttribute(index, 1));
    if (this.mesh) {
      this.mesh.geometry.dispose();
      this.mesh.geometry = g;
    } else {
      this.mesh = adopt(this.group, this.visualizer, new Mesh(g, OPAQUE_BY_VERTEX));
    }
    this.capacity = size;
  }
}

// Copies of one geometry at many poses: the opaque ones as instances of one mesh (or, with
// `merged`, put together into one), the see-through ones (few, and drawn back to front) as meshes
// of their own.
export class MeshSet {
  private readonly opaque: OpaqueCopies;
  private readonly translucent: Pool<Mesh>;

  constructor(group: Group, visualizer: string, private geometry: BufferGeometry, merged = false) {
    this.opaque = merged ? new MergedCopies(group, visualizer) : new InstancedCopies(group, visualizer);
    this.translucent = new Pool(group, visualizer, () => new Mesh(this.geometry, new MeshStandardMaterial()));
  }

  // Room for n copies of `geometry`.
  begin(n: number, geometry = this.geometry): void {
    this.geometry = geometry;
    this.opaque.begin(n, geometry);
    this.translucent.begin();
  }

  // A copy of alpha 0 draws nothing, unless `clear` (then it is drawn see-through, as a factor of
  // the colour of its own it is).
  add(m: Matrix4, c: Rgba, clear = false): void {
    if ((c[3] === 0 && !clear) || !finite(m)) return;
    if (c[3] === 255) {
      this.opaque.add(m, c);
      return;
    }
    const mesh = this.translucent.next();
    mesh.geometry = this.geometry;
    mesh.matrix.copy(m);
    setMaterialColor(mesh.material as MeshStandardMaterial, c);
  }

  end(): void {
    this.translucent.end();
    this.opaque.end();
  }

  hide(): void {
    this.begin(0);
    this.end();
  }
}
