// Three.js objects for an entity's components at the cursor: STL assets (once per instance pose),
// points, line strips, boxes, cylinders, meshes and images. Each entity gets one group whose
// matrix places the entity's data space in the world; the group is rebuilt when its components
// change.

import {
  Box3, BoxGeometry, BufferAttribute, BufferGeometry, CylinderGeometry, DataTexture, DoubleSide, EdgesGeometry, Group,
  Line, LineBasicMaterial, LineSegments, Matrix4, Mesh, MeshBasicMaterial, MeshStandardMaterial, NearestFilter, Object3D,
  PlaneGeometry, Points, PointsMaterial, Quaternion, RGBAFormat, SRGBColorSpace, Vector3,
} from "three";
import { STLLoader } from "three/examples/jsm/loaders/STLLoader.js";

import type { Component } from "./format.js";
import { quaternion } from "./transforms.js";

export type Lookup = (name: string) => Component | undefined;

// Draw nothing: alpha 0.
const DEFAULT_COLOR = [200, 200, 200, 255];
// Points and lines without a radius.
const DEFAULT_POINT_SCREEN_SIZE = 4;
// An image's pixel edge in the 3D view, in metres.
const IMAGE_PIXEL_SIZE = 0.001;

const f32 = (c: Component | undefined) => c?.values as Float32Array | undefined;
const u8 = (c: Component | undefined) => c?.values as Uint8Array | undefined;

function colorAt(colors: Uint8Array | undefined, i: number): number[] {
  if (!colors || colors.length < 4) return DEFAULT_COLOR;
  const k = colors.length >= 4 * (i + 1) ? i : 0; // one colour applies to all
  return [colors[4 * k], colors[4 * k + 1], colors[4 * k + 2], colors[4 * k + 3]];
}

function colorAttribute(colors: Uint8Array | undefined, count: number): BufferAttribute {
  const out = new Float32Array(4 * count);
  for (let i = 0; i < count; ++i) {
    const c = colorAt(colors, i);
    for (let k = 0; k < 4; ++k) out[4 * i + k] = c[k] / 255;
  }
  return new BufferAttribute(out, 4);
}

function hasAlpha(colors: Uint8Array | undefined): boolean {
  if (!colors) return false;
  for (let i = 3; i < colors.length; i += 4) if (colors[i] < 255) return true;
  return false;
}

function vec3At(v: Float32Array | undefined, i: number, fallback = new Vector3()): Vector3 {
  return v && v.length >= 3 * (i + 1) ? new Vector3(v[3 * i], v[3 * i + 1], v[3 * i + 2]) : fallback.clone();
}

// Bounds that count every position, drawn or not: invisible points still widen what is framed.
export interface Drawn {
  object: Group;
  bounds: Box3; // in the entity's data space
}

function points(get: Lookup, drawn: Drawn): void {
  const pos = f32(get("Points3D.positions"));
  if (!pos || pos.length === 0) return;
  const n = pos.length / 3;
  const colors = u8(get("Points3D.colors"));
  const radii = f32(get("Points3D.radii"));
  for (let i = 0; i < n; ++i) drawn.bounds.expandByPoint(vec3At(pos, i));
  const g = new BufferGeometry();
  g.setAttribute("position", new BufferAttribute(new Float32Array(pos), 3));
  g.setAttribute("color", colorAttribute(colors, n));
  // One size per draw call: the first radius; positive in metres, negative in screen points.
  const r = radii && radii.length > 0 ? radii[0] : -DEFAULT_POINT_SCREEN_SIZE / 2;
  if (r === 0) return;
  const material = new PointsMaterial({ vertexColors: true, transparent: hasAlpha(colors), sizeAttenuation: r > 0, size: 2 * Math.abs(r) * (r > 0 ? 1 : window.devicePixelRatio || 1) });
  material.alphaTest = 0.01;
  drawn.object.add(new Points(g, material));
}

function lineStrips(get: Lookup, drawn: Drawn): void {
  const lengths = get("LineStrips3D.strip_lengths")?.values as Uint32Array | undefined;
  const pts = f32(get("LineStrips3D.points"));
  if (!lengths || !pts) return;
  const colors = u8(get("LineStrips3D.colors"));
  let at = 0;
  for (let s = 0; s < lengths.length; ++s) {
    const n = lengths[s];
    if (3 * (at + n) > pts.length) break;
    const slice = pts.slice(3 * at, 3 * (at + n));
    at += n;
    for (let i = 0; i < n; ++i) drawn.bounds.expandByPoint(vec3At(slice, i));
    const c = colorAt(colors, s);
    if (c[3] === 0 || n < 2) continue;
    const g = new BufferGeometry();
    g.setAttribute("position", new BufferAttribute(slice, 3));
    drawn.object.add(new Line(g, new LineBasicMaterial({ color: rgb(c), transparent: c[3] < 255, opacity: c[3] / 255 })));
  }
}

function rgb(c: number[]): number {
  return (c[0] << 16) | (c[1] << 8) | c[2];
}

function boxes(get: Lookup, drawn: Drawn): void {
  const half = f32(get("Boxes3D.half_sizes"));
  if (!half) return;
  const centers = f32(get("Boxes3D.centers"));
  const quats = f32(get("Boxes3D.quaternions"));
  const colors = u8(get("Boxes3D.colors"));
  const fill = u8(get("Boxes3D.fill_mode"))?.[0] ?? 1;
  for (let i = 0; i < half.length / 3; ++i) {
    const h = vec3At(half, i);
    const c = colorAt(colors, i);
    const geometry = new BoxGeometry(2 * h.x, 2 * h.y, 2 * h.z);
    const object: Object3D = fill === 3
      ? new Mesh(geometry, new MeshStandardMaterial({ color: rgb(c), transparent: c[3] < 255, opacity: c[3] / 255 }))
      : new LineSegments(new EdgesGeometry(geometry), new LineBasicMaterial({ color: rgb(c), transparent: c[3] < 255, opacity: c[3] / 255 }));
    object.position.copy(vec3At(centers, i));
    if (quats && quats.length >= 4 * (i + 1)) object.quaternion.copy(quaternion(quats, i));
    object.visible = c[3] > 0;
    object.updateMatrix();
    drawn.bounds.union(new Box3().setFromCenterAndSize(new Vector3(), h.clone().multiplyScalar(2)).applyMatrix4(object.matrix));
    drawn.object.add(object);
  }
}

// Three's cylinders stand on Y; ours on Z.
const Z_FROM_Y = new Quaternion().setFromUnitVectors(new Vector3(0, 1, 0), new Vector3(0, 0, 1));

function cylinders(get: Lookup, drawn: Drawn): void {
  const lengths = f32(get("Cylinders3D.lengths"));
  if (!lengths) return;
  const radii = f32(get("Cylinders3D.radii"));
  const centers = f32(get("Cylinders3D.centers"));
  const quats = f32(get("Cylinders3D.quaternions"));
  const colors = u8(get("Cylinders3D.colors"));
  for (let i = 0; i < lengths.length; ++i) {
    const r = radii && radii.length > 0 ? radii[Math.min(i, radii.length - 1)] : 0.001;
    const c = colorAt(colors, i);
    const mesh = new Mesh(new CylinderGeometry(r, r, lengths[i], 12), new MeshStandardMaterial({ color: rgb(c), transparent: c[3] < 255, opacity: c[3] / 255 }));
    mesh.position.copy(vec3At(centers, i));
    mesh.quaternion.copy(quaternion(quats, quats && quats.length >= 4 * (i + 1) ? i : 0)).multiply(Z_FROM_Y);
    mesh.visible = c[3] > 0;
    mesh.updateMatrix();
    drawn.bounds.union(new Box3().setFromObject(mesh));
    drawn.object.add(mesh);
  }
}

function mesh(get: Lookup, drawn: Drawn): void {
  const pos = f32(get("Mesh3D.vertex_positions"));
  if (!pos || pos.length === 0) return;
  const n = pos.length / 3;
  const g = new BufferGeometry();
  g.setAttribute("position", new BufferAttribute(new Float32Array(pos), 3));
  const indices = get("Mesh3D.triangle_indices")?.values as Uint32Array | undefined;
  if (indices) {
    // Indices past the vertices (a mesh joined while its parts disagree) draw nothing.
    if (indices.some((i) => i >= n)) return;
    g.setIndex(new BufferAttribute(new Uint32Array(indices), 1));
  }
  const normals = f32(get("Mesh3D.vertex_normals"));
  if (normals && normals.length === pos.length) g.setAttribute("normal", new BufferAttribute(new Float32Array(normals), 3));
  else g.computeVertexNormals();
  const colors = u8(get("Mesh3D.vertex_colors"));
  if (colors && colors.length === 4 * n) g.setAttribute("color", colorAttribute(colors, n));
  g.computeBoundingBox();
  if (g.boundingBox) drawn.bounds.union(g.boundingBox);
  const material = new MeshStandardMaterial({ vertexColors: !!colors, side: DoubleSide, transparent: hasAlpha(colors) });
  drawn.object.add(new Mesh(g, material));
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
    g.userData.sharedAsset = true;
  } catch {
    g = null;
  }
  parsedAssets.set(blob, g);
  return g;
}

function asset(get: Lookup, drawn: Drawn): void {
  const blob = get("Asset3D.blob");
  if (!blob) return;
  const media = get("Asset3D.media_type")?.texts?.[0];
  if (media !== undefined && media !== "model/stl") return;
  const g = assetGeometry(blob);
  if (!g) return;
  const albedo = u8(get("Asset3D.albedo_factor"));
  const c = colorAt(albedo, 0);
  const material = new MeshStandardMaterial({ color: rgb(c), transparent: c[3] < 255, opacity: c[3] / 255 });
  const t = f32(get("InstancePoses3D.translations"));
  const q = f32(get("InstancePoses3D.quaternions"));
  const s = f32(get("InstancePoses3D.scales"));
  const count = Math.max(1, (t?.length ?? 0) / 3, (q?.length ?? 0) / 4, (s?.length ?? 0) / 3);
  for (let i = 0; i < count; ++i) {
    const m = new Mesh(g, material);
    m.position.copy(vec3At(t, i));
    if (q && q.length >= 4 * (i + 1)) m.quaternion.copy(quaternion(q, i));
    m.scale.copy(vec3At(s, i, new Vector3(1, 1, 1)));
    m.updateMatrix();
    if (g.boundingBox) drawn.bounds.union(g.boundingBox.clone().applyMatrix4(m.matrix));
    drawn.object.add(m);
  }
}

function image(get: Lookup, drawn: Drawn, pixelSize = IMAGE_PIXEL_SIZE): void {
  const rgba = get("Image.rgba");
  if (!rgba || rgba.shape.length !== 3 || rgba.shape[2] !== 4) return;
  const [height, width] = rgba.shape;
  const texture = new DataTexture(new Uint8Array(rgba.values as Uint8Array), width, height, RGBAFormat);
  const nearest = u8(get("Image.nearest_filter"))?.[0] === 1;
  texture.magFilter = nearest ? NearestFilter : texture.magFilter;
  texture.colorSpace = SRGBColorSpace;
  texture.flipY = true; // row 0 is the top
  texture.needsUpdate = true;
  const w = width * pixelSize;
  const h = height * pixelSize;
  const plane = new Mesh(new PlaneGeometry(w, h), new MeshBasicMaterial({ map: texture, transparent: true, side: DoubleSide }));
  plane.position.set(w / 2, -h / 2, 0);
  drawn.bounds.expandByPoint(new Vector3(0, 0, 0)).expandByPoint(new Vector3(w, -h, 0));
  drawn.object.add(plane);
}

// Each drawer is the visualizer of one record; a view's overrides pick which of them run.
const DRAWERS: [string, (get: Lookup, drawn: Drawn) => void][] = [
  ["Asset3D", asset], ["Points3D", points], ["LineStrips3D", lineStrips], ["Boxes3D", boxes], ["Cylinders3D", cylinders],
  ["Mesh3D", mesh], ["Image", image],
];

// Every object is tagged with its visualizer and with whether it draws at all (alpha 0 does not),
// so that a view can switch visualizers off and on again.
export function drawEntity(get: Lookup): Drawn {
  const drawn: Drawn = { object: new Group(), bounds: new Box3() };
  drawn.object.matrixAutoUpdate = false;
  for (const [visualizer, d] of DRAWERS) {
    const before = drawn.object.children.length;
    d(get, drawn);
    for (const o of drawn.object.children.slice(before)) {
      o.userData.visualizer = visualizer;
      o.userData.drawn = o.visible;
    }
  }
  return drawn;
}

// An image in a 2D view: one unit per pixel, x right and y down from the top-left corner (the
// plane sits at negative y, as three's y points up).
export function drawImage2D(get: Lookup): Drawn {
  const drawn: Drawn = { object: new Group(), bounds: new Box3() };
  image(get, drawn, 1);
  return drawn;
}

// Frees what the group's objects hold on the GPU; parsed assets stay for the next rebuild.
export function disposeEntity(group: Group): void {
  group.traverse((o) => {
    const any = o as unknown as { geometry?: BufferGeometry; material?: { dispose(): void; map?: { dispose(): void } } };
    if (any.geometry && !any.geometry.userData.sharedAsset) any.geometry.dispose();
    any.material?.map?.dispose();
    any.material?.dispose();
  });
}

export function placeEntity(group: Group, world: Matrix4): void {
  group.matrix.copy(world);
  group.matrixWorldNeedsUpdate = true;
}
