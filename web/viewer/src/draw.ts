// Three.js objects for an entity's components at the cursor: STL assets (once per instance pose),
// points, line strips, boxes, cylinders, meshes and images. Each entity gets one group whose
// matrix places the entity's data space in the world.
//
// A live stream changes an entity's components many times a second, so its objects are updated in
// place: repeated shapes (cylinders, solid boxes, asset instances) are instances of one shared
// geometry and material, and buffers are refilled while their sizes fit. Nothing is then allocated
// on the GPU per frame, and the renderer keeps its shader programs (a program is dropped with the
// last material that used it, and linking one is what a software renderer pays most for).

import {
  Box3, BufferAttribute, BufferGeometry, DataTexture, DoubleSide, DynamicDrawUsage, Group, InstancedMesh, LinearFilter, Line,
  LineBasicMaterial, LineSegments, Matrix4, Mesh, MeshBasicMaterial, MeshStandardMaterial, NearestFilter, PlaneGeometry, Points,
  PointsMaterial, Quaternion, RGBAFormat, SRGBColorSpace, Vector3, type Material,
} from "three";
import { STLLoader } from "three/examples/jsm/loaders/STLLoader.js";

import type { Component } from "./format.js";
import { adopt, MeshSet, Pool, setMaterialColor, show, UNIT_BOX_EDGES, UNIT_BOX_SOLID, UNIT_CYLINDER, type Rgba } from "./instances.js";
import { quaternionAt } from "./transforms.js";

export type Lookup = (name: string) => Component | undefined;

// Draw nothing: alpha 0.
const DEFAULT_COLOR = [200, 200, 200, 255];
// Points and lines without a radius.
const DEFAULT_POINT_SCREEN_SIZE = 4;
// An image's pixel edge in the 3D view, in metres.
const IMAGE_PIXEL_SIZE = 0.001;

const f32 = (c: Component | undefined) => c?.values as Float32Array | undefined;
const u8 = (c: Component | undefined) => c?.values as Uint8Array | undefined;

// The colour of item i into `out`; one colour applies to all.
function colorAt(colors: Uint8Array | undefined, i: number, out: Rgba): Rgba {
  if (!colors || colors.length < 4) {
    for (let k = 0; k < 4; ++k) out[k] = DEFAULT_COLOR[k];
    return out;
  }
  const at = 4 * (colors.length >= 4 * (i + 1) ? i : 0);
  for (let k = 0; k < 4; ++k) out[k] = colors[at + k];
  return out;
}

function fillColors(out: Float32Array, colors: Uint8Array | undefined, count: number): void {
  const c: Rgba = [0, 0, 0, 0];
  for (let i = 0; i < count; ++i) {
    colorAt(colors, i, c);
    for (let k = 0; k < 4; ++k) out[4 * i + k] = c[k] / 255;
  }
}

function hasAlpha(colors: Uint8Array | undefined): boolean {
  if (!colors) return false;
  for (let i = 3; i < colors.length; i += 4) if (colors[i] < 255) return true;
  return false;
}

// Copies count values from `from` at `start`: no view of the source is made per frame.
function copyInto(out: Float32Array, from: Float32Array, start: number, count: number): void {
  for (let i = 0; i < count; ++i) out[i] = from[start + i];
}

function vec3At(v: Float32Array | undefined, i: number, out: Vector3, fallback = 0): Vector3 {
  return v && v.length >= 3 * (i + 1) ? out.set(v[3 * i], v[3 * i + 1], v[3 * i + 2]) : out.setScalar(fallback);
}

// Scratch values of the drawers (the page draws on one thread).
const rgba: Rgba = [0, 0, 0, 0];
const position = new Vector3();
const scale = new Vector3();
const rotation = new Quaternion();
const matrix = new Matrix4();
const box = new Box3();
const UNIT_BOX = new Box3(new Vector3(-0.5, -0.5, -0.5), new Vector3(0.5, 0.5, 0.5));

// The drawers: each keeps the objects of one record's components and updates them.
interface Part {
  update(get: Lookup, drawn: Drawn): void;
}

class PointsPart implements Part {
  private points: Points<BufferGeometry, PointsMaterial> | null = null;

  constructor(private readonly group: Group) {}

  update(get: Lookup, drawn: Drawn): void {
    const pos = f32(get("Points3D.positions"));
    const n = pos ? Math.floor(pos.length / 3) : 0;
    for (let i = 0; i < n; ++i) drawn.bounds.expandByPoint(vec3At(pos, i, position));
    const colors = u8(get("Points3D.colors"));
    const radii = f32(get("Points3D.radii"));
    // One size per draw call: the first radius; positive in metres, negative in screen points.
    const r = radii && radii.length > 0 ? radii[0] : -DEFAULT_POINT_SCREEN_SIZE / 2;
    if (!pos || n === 0 || r === 0) {
      if (this.points) show(this.points, false);
      return;
    }
    const p = this.ensure(n);
    const g = p.geometry;
    copyInto(g.attributes.position.array as Float32Array, pos, 0, 3 * n);
    fillColors(g.attributes.color.array as Float32Array, colors, n);
    g.attributes.position.needsUpdate = true;
    g.attributes.color.needsUpdate = true;
    g.setDrawRange(0, n);
    g.computeBoundingSphere();
    const m = p.material;
    const transparent = hasAlpha(colors);
    const attenuated = r > 0;
    if (m.transparent !== transparent || m.sizeAttenuation !== attenuated) {
      m.transparent = transparent;
      m.sizeAttenuation = attenuated;
      m.needsUpdate = true;
    }
    m.size = 2 * Math.abs(r) * (r > 0 ? 1 : (globalThis as { devicePixelRatio?: number }).devicePixelRatio || 1);
    show(p, true);
  }

  // Buffers for at least n points, grown by doubling.
  private ensure(n: number): Points<BufferGeometry, PointsMaterial> {
    const capacity = this.points?.geometry.attributes.position.count ?? 0;
    if (this.points && n <= capacity) return this.points;
    const size = Math.max(n, 2 * capacity);
    const g = new BufferGeometry();
    g.setAttribute("position", new BufferAttribute(new Float32Array(3 * size), 3).setUsage(DynamicDrawUsage));
    g.setAttribute("color", new BufferAttribute(new Float32Array(4 * size), 4).setUsage(DynamicDrawUsage));
    if (this.points) {
      this.points.geometry.dispose();
      this.points.geometry = g;
      return this.points;
    }
    const material = new PointsMaterial({ vertexColors: true });
    material.alphaTest = 0.01;
    return (this.points = adopt(this.group, "Points3D", new Points(g, material)));
  }
}

// A line's n positions from points `at`, refilled while they fit.
function linePositions(line: Line, points: Float32Array, at: number, n: number): void {
  let attribute = line.geometry.attributes.position as BufferAttribute | undefined;
  if (!attribute || attribute.count < n) {
    line.geometry.dispose();
    line.geometry = new BufferGeometry();
    attribute = new BufferAttribute(new Float32Array(3 * n), 3).setUsage(DynamicDrawUsage);
    line.geometry.setAttribute("position", attribute);
  }
  copyInto(attribute.array as Float32Array, points, 3 * at, 3 * n);
  attribute.needsUpdate = true;
  line.geometry.setDrawRange(0, n);
  line.geometry.computeBoundingSphere();
}

class LineStripsPart implements Part {
  private readonly lines: Pool<Line>;

  constructor(group: Group) {
    this.lines = new Pool(group, "LineStrips3D", () => new Line(new BufferGeometry(), new LineBasicMaterial()));
  }

  update(get: Lookup, drawn: Drawn): void {
    this.lines.begin();
    const lengths = get("LineStrips3D.strip_lengths")?.values as Uint32Array | undefined;
    const pts = f32(get("LineStrips3D.points"));
    if (lengths && pts) {
      const colors = u8(get("LineStrips3D.colors"));
      let at = 0;
      for (let s = 0; s < lengths.length; ++s) {
        const n = lengths[s];
        if (3 * (at + n) > pts.length) break;
        const first = at;
        at += n;
        for (let i = first; i < at; ++i) drawn.bounds.expandByPoint(vec3At(pts, i, position));
        const c = colorAt(colors, s, rgba);
        if (c[3] === 0 || n < 2) continue;
        const line = this.lines.next();
        linePositions(line, pts, first, n);
        setMaterialColor(line.material as LineBasicMaterial, c);
      }
    }
    this.lines.end();
  }
}

class BoxesPart implements Part {
  private readonly solid: MeshSet;
  private readonly wires: Pool<LineSegments>;

  constructor(group: Group) {
    this.solid = new MeshSet(group, "Boxes3D", UNIT_BOX_SOLID, true);
    this.wires = new Pool(group, "Boxes3D", () => new LineSegments(UNIT_BOX_EDGES, new LineBasicMaterial()));
  }

  update(get: Lookup, drawn: Drawn): void {
    const half = f32(get("Boxes3D.half_sizes"));
    const n = half ? Math.floor(half.length / 3) : 0;
    const centers = f32(get("Boxes3D.centers"));
    const quats = f32(get("Boxes3D.quaternions"));
    const colors = u8(get("Boxes3D.colors"));
    const fill = u8(get("Boxes3D.fill_mode"))?.[0] ?? 1;
    this.solid.begin(fill === 3 ? n : 0);
    this.wires.begin();
    for (let i = 0; i < n; ++i) {
      vec3At(half, i, scale).multiplyScalar(2);
      if (quats && quats.length >= 4 * (i + 1)) quaternionAt(quats, i, rotation);
      else rotation.identity();
      matrix.compose(vec3At(centers, i, position), rotation, scale);
      drawn.bounds.union(box.copy(UNIT_BOX).applyMatrix4(matrix));
      const c = colorAt(colors, i, rgba);
      if (fill === 3) {
        this.solid.add(matrix, c);
      } else if (c[3] > 0) {
        const wire = this.wires.next();
        wire.matrix.copy(matrix);
        setMaterialColor(wire.material as LineBasicMaterial, c);
      }
    }
    this.solid.end();
    this.wires.end();
  }
}

// Three's cylinders stand on Y; ours on Z.
const Z_FROM_Y = new Quaternion().setFromUnitVectors(new Vector3(0, 1, 0), new Vector3(0, 0, 1));
const UNIT_CYLINDER_BOX = new Box3(new Vector3(-1, -0.5, -1), new Vector3(1, 0.5, 1));

class CylindersPart implements Part {
  private readonly set: MeshSet;

  constructor(group: Group) {
    this.set = new MeshSet(group, "Cylinders3D", UNIT_CYLINDER, true);
  }

  update(get: Lookup, drawn: Drawn): void {
    const lengths = f32(get("Cylinders3D.lengths"));
    if (!lengths) {
      this.set.hide();
      return;
    }
    const radii = f32(get("Cylinders3D.radii"));
    const centers = f32(get("Cylinders3D.centers"));
    const quats = f32(get("Cylinders3D.quaternions"));
    const colors = u8(get("Cylinders3D.colors"));
    this.set.begin(lengths.length);
    for (let i = 0; i < lengths.length; ++i) {
      const r = radii && radii.length > 0 ? radii[Math.min(i, radii.length - 1)] : 0.001;
      const c = colorAt(colors, i, rgba);
      quaternionAt(quats, quats && quats.length >= 4 * (i + 1) ? i : 0, rotation).multiply(Z_FROM_Y);
      vec3At(centers, i, position);
      matrix.compose(position, rotation, scale.set(r, lengths[i], r));
      drawn.bounds.union(box.copy(UNIT_CYLINDER_BOX).applyMatrix4(matrix));
      // Of no width it draws nothing; of no length, its two caps (kept apart from a flat scale,
      // under which their normals are undefined).
      if (r === 0) continue;
      if (lengths[i] === 0) matrix.compose(position, rotation, scale.set(r, Math.abs(r) * 1e-6, r));
      this.set.add(matrix, c);
    }
    this.set.end();
  }
}

// The largest index of a triangle list, once per list.
const maxIndices = new WeakMap<object, number>();
function maxIndex(indices: Uint32Array): number {
  let m = maxIndices.get(indices);
  if (m === undefined) {
    m = -1;
    for (const i of indices) if (i > m) m = i;
    maxIndices.set(indices, m);
  }
  return m;
}

class MeshPart implements Part {
  private mesh: Mesh<BufferGeometry, MeshStandardMaterial> | null = null;
  private key = "";
  private indexSource: Uint32Array | null = null;

  constructor(private readonly group: Group) {}

  update(get: Lookup, drawn: Drawn): void {
    const pos = f32(get("Mesh3D.vertex_positions"));
    const n = pos ? Math.floor(pos.length / 3) : 0;
    const indices = get("Mesh3D.triangle_indices")?.values as Uint32Array | undefined;
    // Indices past the vertices (a mesh joined while its parts disagree) draw nothing.
    if (!pos || n === 0 || (indices && maxIndex(indices) >= n)) {
      if (this.mesh) show(this.mesh, false);
      return;
    }
    const normals = f32(get("Mesh3D.vertex_normals"));
    const given = !!normals && normals.length === pos.length;
    const colors = u8(get("Mesh3D.vertex_colors"));
    const colored = !!colors && colors.length === 4 * n;
    const mesh = this.ensure(`${n}|${given}|${colored}|${!!indices}`);
    const g = mesh.geometry;
    const attribute = (name: string, size: number) => {
      let a = g.getAttribute(name) as BufferAttribute | undefined;
      if (!a) g.setAttribute(name, (a = new BufferAttribute(new Float32Array(size * n), size).setUsage(DynamicDrawUsage)));
      a.needsUpdate = true;
      return a.array as Float32Array;
    };
    copyInto(attribute("position", 3), pos, 0, 3 * n);
    if (indices && indices !== this.indexSource) g.setIndex(new BufferAttribute(new Uint32Array(indices), 1));
    this.indexSource = indices ?? null;
    if (given) attribute("normal", 3).set(normals!);
    else g.computeVertexNormals();
    if (colored) fillColors(attribute("color", 4), colors, n);
    g.computeBoundingBox();
    g.computeBoundingSphere();
    if (g.boundingBox) drawn.bounds.union(g.boundingBox);
    const m = mesh.material;
    const transparent = hasAlpha(colors);
    if (m.vertexColors !== !!colors || m.transparent !== transparent) {
      m.vertexColors = !!colors;
      m.transparent = transparent;
      m.needsUpdate = true;
    }
    show(mesh, true);
  }

  // A fresh geometry when the vertex count or the attributes it carries change.
  private ensure(key: string): Mesh<BufferGeometry, MeshStandardMaterial> {
    if (this.mesh && key === this.key) return this.mesh;
    this.key = key;
    this.indexSource = null;
    if (this.mesh) {
      this.mesh.geometry.dispose();
      this.mesh.geometry = new BufferGeometry();
      return this.mesh;
    }
    const material = new MeshStandardMaterial({ side: DoubleSide });
    return (this.mesh = adopt(this.group, "Mesh3D", new Mesh(new BufferGeometry(), material)));
  }
}

const stl = new STLLoader();
// Parsing an asset is the costly part; an unchanged blob keeps its geometry.
const parsedAssets = new WeakMap<Component, BufferGeometry | null>();

function assetGeometry(blob: Component): BufferGeometry | null {
  if (parsedAssets.has(blob)) return parsedAssets.get(blob) ?? null;
  let g: BufferGeometry | null = null;
  try {
    const bytes = blob.values as Uint8Array;
    g = stl.parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
    // The normals a file carries are often zero or stale: shade from the triangles themselves.
    g.computeVertexNormals();
    g.computeBoundingBox();
    g.userData.shared = true;
  } catch {
    g = null;
  }
  parsedAssets.set(blob, g);
  return g;
}

// An entity's opaque copies of its asset, which the page may draw together with other entities'
// (merged.ts): the geometry, where each copy sits in the entity's space, and their one colour.
export interface AssetCopies {
  geometry: BufferGeometry;
  matrices: Matrix4[];
  color: Rgba;
}

class AssetPart implements Part {
  private readonly set: MeshSet;
  copies: AssetCopies | null = null;

  constructor(group: Group) {
    this.set = new MeshSet(group, "Asset3D", UNIT_BOX_SOLID);
  }

  update(get: Lookup, drawn: Drawn): void {
    this.copies = null;
    const blob = get("Asset3D.blob");
    const media = get("Asset3D.media_type")?.texts?.[0];
    const g = blob && (media === undefined || media === "model/stl") ? assetGeometry(blob) : null;
    if (!g) {
      this.set.hide();
      return;
    }
    const c = colorAt(u8(get("Asset3D.albedo_factor")), 0, rgba);
    const t = f32(get("InstancePoses3D.translations"));
    const q = f32(get("InstancePoses3D.quaternions"));
    const s = f32(get("InstancePoses3D.scales"));
    const count = Math.max(1, (t?.length ?? 0) / 3, (q?.length ?? 0) / 4, (s?.length ?? 0) / 3);
    this.set.begin(Math.ceil(count), g);
    const copies: AssetCopies | null = c[3] === 255 && !g.index ? { geometry: g, matrices: [], color: [c[0], c[1], c[2], c[3]] } : null;
    for (let i = 0; i < count; ++i) {
      if (q && q.length >= 4 * (i + 1)) quaternionAt(q, i, rotation);
      else rotation.identity();
      matrix.compose(vec3At(t, i, position), rotation, vec3At(s, i, scale, 1));
      if (g.boundingBox) drawn.bounds.union(box.copy(g.boundingBox).applyMatrix4(matrix));
      // Every instance draws, even one of alpha 0: its colour is a factor of the asset's own.
      this.set.add(matrix, c, true);
      if (copies && matrix.elements.every(Number.isFinite)) copies.matrices.push(matrix.clone());
    }
    this.set.end();
    this.copies = copies && copies.matrices.length > 0 ? copies : null;
  }
}

class ImagePart implements Part {
  private plane: Mesh<PlaneGeometry, MeshBasicMaterial> | null = null;

  constructor(private readonly group: Group, private readonly pixelSize: number) {}

  update(get: Lookup, drawn: Drawn): void {
    const image = get("Image.rgba");
    if (!image || image.shape.length !== 3 || image.shape[2] !== 4) {
      if (this.plane) show(this.plane, false);
      return;
    }
    const [height, width] = image.shape;
    const plane = this.ensure(width, height);
    const texture = plane.material.map as DataTexture;
    (texture.image.data as unknown as Uint8Array).set(image.values as Uint8Array);
    texture.magFilter = u8(get("Image.nearest_filter"))?.[0] === 1 ? NearestFilter : LinearFilter;
    texture.needsUpdate = true;
    const w = width * this.pixelSize;
    const h = height * this.pixelSize;
    drawn.bounds.expandByPoint(position.set(0, 0, 0)).expandByPoint(position.set(w, -h, 0));
    show(plane, true);
  }

  // A plane and a texture of the image's size.
  private ensure(width: number, height: number): Mesh<PlaneGeometry, MeshBasicMaterial> {
    const texture = this.plane?.material.map as DataTexture | undefined;
    if (this.plane && texture && texture.image.width === width && texture.image.height === height) return this.plane;
    const t = new DataTexture(new Uint8Array(4 * width * height), width, height, RGBAFormat);
    t.colorSpace = SRGBColorSpace;
    t.flipY = true; // row 0 is the top
    const w = width * this.pixelSize;
    const h = height * this.pixelSize;
    if (this.plane) {
      this.plane.geometry.dispose();
      this.plane.material.map?.dispose();
      this.plane.geometry = new PlaneGeometry(w, h);
      this.plane.material.map = t;
    } else {
      this.plane = adopt(this.group, "Image", new Mesh(new PlaneGeometry(w, h), new MeshBasicMaterial({ map: t, transparent: true, side: DoubleSide })));
    }
    this.plane.matrix.makeTranslation(w / 2, -h / 2, 0);
    return this.plane;
  }
}

// An entity's objects: its group (placed by the entity's transform) and the bounds of its data,
// which count every position, drawn or not: invisible points still widen what is framed.
export class Drawn {
  readonly object = new Group();
  readonly bounds = new Box3(); // in the entity's data space
  revision = 0; // counts the updates: the views that showed an older one paint again
  private readonly parts: Part[];
  private readonly asset: AssetPart | undefined;

  constructor(makeParts: (group: Group) => Part[]) {
    this.object.matrixAutoUpdate = false;
    this.parts = makeParts(this.object);
    this.asset = this.parts.find((p): p is AssetPart => p instanceof AssetPart);
  }

  // The opaque copies of the entity's asset, if it has any.
  assetCopies(): AssetCopies | null {
    return this.asset?.copies ?? null;
  }

  // Takes the components at the cursor, reusing the objects drawn so far.
  update(get: Lookup): this {
    ++this.revision;
    this.bounds.makeEmpty();
    for (const p of this.parts) p.update(get, this);
    return this;
  }

  // Frees what the objects hold on the GPU; shared geometries and materials stay.
  dispose(): void {
    this.object.traverse((o) => {
      const any = o as unknown as { geometry?: BufferGeometry; material?: Material & { map?: { dispose(): void } }; isInstancedMesh?: boolean };
      if (any.isInstancedMesh) (o as InstancedMesh).dispose();
      if (any.geometry && !any.geometry.userData.shared) any.geometry.dispose();
      if (any.material && !any.material.userData.shared) {
        any.material.map?.dispose();
        any.material.dispose();
      }
    });
  }
}

// Each part is the visualizer of one record; a view's overrides pick which of them run.
export function drawEntity(get: Lookup): Drawn {
  return new Drawn((g) => [
    new AssetPart(g), new PointsPart(g), new LineStripsPart(g), new BoxesPart(g), new CylindersPart(g), new MeshPart(g),
    new ImagePart(g, IMAGE_PIXEL_SIZE),
  ]).update(get);
}

// An image in a 2D view: one unit per pixel, x right and y down from the top-left corner (the
// plane sits at negative y, as three's y points up).
export function drawImage2D(get: Lookup): Drawn {
  return new Drawn((g) => [new ImagePart(g, 1)]).update(get);
}

export function placeEntity(group: Group, world: Matrix4): void {
  group.matrix.copy(world);
  group.matrixWorldNeedsUpdate = true;
}
