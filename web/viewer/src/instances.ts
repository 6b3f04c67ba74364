// Objects reused from one frame to the next: pools of objects, and copies of one geometry at many
// poses drawn as instances of one mesh. Shared geometries and materials are never disposed.

import {
  BoxGeometry, BufferGeometry, Color, DynamicDrawUsage, EdgesGeometry, Float32BufferAttribute, Group, InstancedBufferAttribute,
  InstancedMesh, LineBasicMaterial, Matrix4, Mesh, MeshStandardMaterial, Object3D, type Material,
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

// Copies of one geometry at many poses: the opaque ones as instances of one mesh, the see-through
// ones (few, and drawn back to front) as meshes of their own.
export class MeshSet {
  private instanced: InstancedMesh | null = null;
  private readonly translucent: Pool<Mesh>;
  private count = 0;
  private readonly color = new Color();

  constructor(private readonly group: Group, private readonly visualizer: string, private geometry: BufferGeometry) {
    this.translucent = new Pool(group, visualizer, () => new Mesh(this.geometry, new MeshStandardMaterial()));
  }

  // Room for n copies of `geometry`.
  begin(n: number, geometry = this.geometry): void {
    this.geometry = geometry;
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
    this.translucent.begin();
  }

  // A copy of alpha 0 draws nothing, unless `clear` (then it is drawn see-through, as a factor of
  // the colour of its own it is).
  add(m: Matrix4, c: Rgba, clear = false): void {
    if ((c[3] === 0 && !clear) || !finite(m)) return;
    if (c[3] === 255) {
      this.instanced!.setMatrixAt(this.count, m);
      this.instanced!.setColorAt(this.count, this.color.setHex(rgb(c)));
      ++this.count;
      return;
    }
    const mesh = this.translucent.next();
    mesh.geometry = this.geometry;
    mesh.matrix.copy(m);
    setMaterialColor(mesh.material as MeshStandardMaterial, c);
  }

  end(): void {
    this.translucent.end();
    const mesh = this.instanced;
    if (!mesh) return;
    mesh.count = this.count;
    mesh.instanceMatrix.needsUpdate = true;
    mesh.instanceColor!.needsUpdate = true;
    mesh.computeBoundingSphere();
    show(mesh, this.count > 0);
  }

  hide(): void {
    this.begin(0);
    this.end();
  }
}
