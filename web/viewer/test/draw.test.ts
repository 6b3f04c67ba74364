// Drawing an entity: repeated shapes as instances of one shared geometry that land where a shape
// of their own size would, see-through and invisible ones kept apart, a new value at the cursor
// updating the same objects and buffers in place (growing only when they no longer fit), and the
// opaque assets of several entities merged into one mesh where each entity would draw them.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  BufferAttribute, BufferGeometry, Color, CylinderGeometry, InstancedMesh, Matrix3, Matrix4, Mesh, MeshStandardMaterial, Object3D, Points,
  Quaternion, Vector3,
} from "three";

import { drawEntity, drawImage2D, type Drawn, type Lookup } from "../src/draw.js";
import type { Component } from "../src/format.js";
import { CYLINDER_SEGMENTS, unitCylinder } from "../src/instances.js";
import { MergedAssets } from "../src/merged.js";
import { f32, text } from "./fixtures.js";

function u8(name: string, shape: number[], values: number[]): Component {
  return { name, type: "u8", shape, values: new Uint8Array(values) };
}

function lookup(...components: Component[]): Lookup {
  const m = new Map(components.map((c) => [c.name, c]));
  return (name) => m.get(name);
}

const byVisualizer = (o: Object3D, v: string) => o.children.filter((c) => c.userData.visualizer === v && c.userData.drawn);

function near(a: ArrayLike<number>, b: ArrayLike<number>, what: string): void {
  assert.equal(a.length, b.length, what);
  for (let i = 0; i < a.length; ++i) assert.ok(Math.abs(a[i] - b[i]) < 1e-6, `${what}[${i}]: ${a[i]} is not ${b[i]}`);
}

// The world positions of a geometry's vertices under a matrix.
function placed(g: BufferGeometry, m: Matrix4): number[] {
  const p = g.attributes.position as BufferAttribute;
  const out: number[] = [];
  for (let i = 0; i < p.count; ++i) out.push(...new Vector3().fromBufferAttribute(p, i).applyMatrix4(m).toArray());
  return out;
}

const Z_FROM_Y = new Quaternion().setFromUnitVectors(new Vector3(0, 1, 0), new Vector3(0, 0, 1));
const TURN = [0, Math.SQRT1_2, 0, Math.SQRT1_2]; // 90° about y

function cylinders(centres: number[], colors: number[], radii = [0.002, 0.003, 0.004, 0]): Lookup {
  const n = centres.length / 3;
  return lookup(
    f32("Cylinders3D.lengths", [n], Array.from({ length: n }, (_, i) => 0.01 * (i + 1))),
    f32("Cylinders3D.radii", [n], radii.slice(0, n)),
    f32("Cylinders3D.centers", [n, 3], centres),
    f32("Cylinders3D.quaternions", [n, 4], Array.from({ length: n }, () => TURN).flat()),
    u8("Cylinders3D.colors", [n, 4], colors),
  );
}

test("the unit cylinder is closed, faces outward and has three's corners", () => {
  const g = unitCylinder(CYLINDER_SEGMENTS);
  const p = g.attributes.position.array as Float32Array;
  const n = g.attributes.normal.array as Float32Array;
  const index = g.index!.array;
  const at = (i: number) => new Vector3(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
  const edges = new Map<string, number>();
  const key = (a: Vector3, b: Vector3) => [a, b].map((v) => v.toArray().map((x) => x.toFixed(5)).join(",")).join("|");
  for (let t = 0; t < index.length; t += 3) {
    const [a, b, c] = [index[t], index[t + 1], index[t + 2]];
    const face = at(b).sub(at(a)).cross(at(c).sub(at(a)));
    for (const v of [a, b, c]) assert.ok(face.dot(new Vector3(n[3 * v], n[3 * v + 1], n[3 * v + 2])) > 0, `triangle ${t / 3} faces outward`);
    // Closed: every edge is met once each way.
    for (const [u, w] of [[a, b], [b, c], [c, a]]) edges.set(key(at(u), at(w)), (edges.get(key(at(u), at(w))) ?? 0) + 1);
  }
  for (const [e, count] of edges) {
    const [u, w] = e.split("|");
    assert.equal(edges.get(`${w}|${u}`), count, `edge ${e} is shared`);
  }
  const corners = (geometry: BufferGeometry) => {
    const q = geometry.attributes.position.array as Float32Array;
    const round = (x: number) => (Math.round(x * 1e5) / 1e5 + 0).toFixed(5); // no -0
    return [...new Set(Array.from({ length: q.length / 3 }, (_, i) => [q[3 * i], q[3 * i + 1], q[3 * i + 2]].map(round).join(",")))].sort();
  };
  // Theirs has a centre vertex in each cap, which ours does without.
  const theirs = corners(new CylinderGeometry(1, 1, 1, CYLINDER_SEGMENTS)).filter((c) => !c.startsWith("0.00000,") || !c.endsWith(",0.00000"));
  assert.deepEqual(corners(g), theirs);
});

test("cylinders: opaque ones are put together into one mesh as sized copies, see-through ones meshes of their own, alpha 0 none", () => {
  const colors = [255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255];
  const d = drawEntity(cylinders([0, 0, 0, 0.1, 0, 0, 0, 0.2, 0, 0, 0, 0.3], colors));
  const [opaque, translucent, ...rest] = byVisualizer(d.object, "Cylinders3D") as Mesh[];
  assert.equal(rest.length, 0, "the third has alpha 0, the fourth no width: neither draws");
  const unit = unitCylinder(CYLINDER_SEGMENTS);
  const perCopy = unit.attributes.position.count;
  assert.equal(opaque.geometry.drawRange.count, unit.index!.count, "one copy's triangles");
  const q = new Quaternion(...TURN).multiply(Z_FROM_Y);
  const sized = unitCylinder(CYLINDER_SEGMENTS).scale(0.002, 0.01, 0.002);
  const first = (name: string, n: number) => [...(opaque.geometry.attributes[name].array as Float32Array).subarray(0, n)];
  near(first("position", 3 * perCopy), placed(sized, new Matrix4().compose(new Vector3(0, 0, 0), q, new Vector3(1, 1, 1))), "opaque vertices");
  // Sides still point out and caps along the axis, as the instance's normals did.
  const normals = unit.attributes.normal as BufferAttribute;
  near(first("normal", 3 * perCopy), Array.from({ length: perCopy }, (_, i) => new Vector3().fromBufferAttribute(normals, i).applyQuaternion(q).toArray()).flat(), "opaque normals");
  const red = new Color().setHex(0xff0000).toArray();
  near(first("color", 3 * perCopy), Array.from({ length: perCopy }, () => red).flat(), "the copy's colour on its vertices");
  const material = opaque.material as MeshStandardMaterial;
  assert.ok(material.vertexColors && !material.transparent);
  assert.ok(translucent instanceof Mesh);
  const see = translucent.material as MeshStandardMaterial;
  assert.ok(see.transparent);
  near([see.opacity], [128 / 255], "opacity");
  near(placed(translucent.geometry, translucent.matrix), placed(unitCylinder(CYLINDER_SEGMENTS).scale(0.003, 0.02, 0.003), new Matrix4().compose(new Vector3(0.1, 0, 0), q, new Vector3(1, 1, 1))), "see-through vertices");
  // The bounds count the ones that draw nothing too.
  assert.ok(d.bounds.containsPoint(new Vector3(0, 0.2, 0)) && d.bounds.containsPoint(new Vector3(0, 0, 0.3)), "bounds");
});

test("a new value updates the same objects in place and grows them only past their room", () => {
  const red = (n: number) => Array.from({ length: n }, () => [255, 0, 0, 255]).flat();
  const triangles = unitCylinder(CYLINDER_SEGMENTS).index!.count;
  const d = drawEntity(cylinders([0, 0, 0, 1, 0, 0], red(2), [0.001]));
  const [mesh] = byVisualizer(d.object, "Cylinders3D") as Mesh[];
  const buffer = mesh.geometry.attributes.position.array;
  d.update(cylinders([0, 0, 0, 2, 0, 0], red(2), [0.001]));
  assert.deepEqual(byVisualizer(d.object, "Cylinders3D"), [mesh], "the same mesh");
  assert.equal(mesh.geometry.attributes.position.array, buffer, "the same buffer");
  const perCopy = unitCylinder(CYLINDER_SEGMENTS).attributes.position.count;
  const xs = (from: number) => Array.from({ length: perCopy }, (_, i) => (mesh.geometry.attributes.position.array as Float32Array)[3 * (from + i)]);
  assert.ok(xs(perCopy).every((x) => Math.abs(x - 2) <= 0.01 + 1e-6), "the moved copy (0.02 long, along x)");
  // Three do not fit: larger buffers in the same mesh; one fits in them again.
  d.update(cylinders([0, 0, 0, 1, 0, 0, 2, 0, 0], red(3), [0.001]));
  assert.deepEqual(byVisualizer(d.object, "Cylinders3D"), [mesh]);
  assert.equal(mesh.geometry.drawRange.count, 3 * triangles);
  const grown = mesh.geometry.attributes.position.array;
  assert.notEqual(grown, buffer);
  d.update(cylinders([5, 0, 0], red(1), [0.001]));
  assert.equal(mesh.geometry.attributes.position.array, grown);
  assert.equal(mesh.geometry.drawRange.count, triangles);
  d.update(cylinders([5, 0, 0], [0, 0, 0, 0], [0.001]));
  assert.deepEqual(byVisualizer(d.object, "Cylinders3D"), [], "none drawn: the mesh is hidden");
});

test("meshes and points refill their buffers while the sizes hold; indices past the vertices draw nothing", () => {
  const mesh = (x: number, indices = [0, 1, 2]) => lookup(
    f32("Mesh3D.vertex_positions", [3, 3], [x, 0, 0, 1, 0, 0, 0, 1, 0]),
    { name: "Mesh3D.triangle_indices", type: "u32", shape: [1, 3], values: new Uint32Array(indices) },
    u8("Mesh3D.vertex_colors", [3, 4], [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255]),
    f32("Points3D.positions", [2, 3], [x, 0, 0, x, 1, 0]),
  );
  const d = drawEntity(mesh(0));
  const [m] = byVisualizer(d.object, "Mesh3D") as Mesh[];
  const [p] = byVisualizer(d.object, "Points3D") as Points[];
  const geometry = m.geometry;
  const positions = geometry.attributes.position.array;
  const pointBuffer = p.geometry.attributes.position.array;
  d.update(mesh(0.5));
  assert.equal(m.geometry, geometry);
  assert.equal(geometry.attributes.position.array, positions);
  assert.equal(positions[0], 0.5);
  assert.equal(p.geometry.attributes.position.array, pointBuffer);
  assert.equal(pointBuffer[0], 0.5);
  assert.equal(p.geometry.drawRange.count, 2);
  near(geometry.attributes.color.array.slice(0, 4), [1, 0, 0, 1], "vertex colour");
  d.update(mesh(0, [0, 1, 3]));
  assert.deepEqual(byVisualizer(d.object, "Mesh3D"), []);
});

test("an image of the same size keeps its texture and takes the new pixels", () => {
  const image = (v: number) => lookup(u8("Image.rgba", [2, 3, 4], Array.from({ length: 24 }, () => v)));
  const d = drawImage2D(image(10));
  const [plane] = byVisualizer(d.object, "Image") as Mesh[];
  const texture = (plane.material as MeshStandardMaterial).map!;
  const version = texture.version;
  d.update(image(20));
  assert.equal((plane.material as MeshStandardMaterial).map, texture);
  assert.equal((texture.image.data as Uint8Array)[0], 20);
  assert.ok(texture.version > version, "uploaded again");
  near([d.bounds.max.x, d.bounds.min.y], [3, -2], "bounds in pixels");
});

test("the opaque assets of several entities merge into one mesh with the vertices, normals and colours each would draw", () => {
  // One slanted triangle, its normal worked out from the corners (a scale then turns it).
  const stl = new TextEncoder().encode("solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 0.01 0 0.01\nvertex 0 0.02 0\nendloop\nendfacet\nendsolid t\n");
  const asset = (alpha: number, translation: number[], scale = [1, 1, 1]) => lookup(
    u8("Asset3D.blob", [stl.length], [...stl]),
    text("Asset3D.media_type", ["model/stl"]),
    u8("Asset3D.albedo_factor", [4], [144, 100, 50, alpha]),
    f32("InstancePoses3D.translations", [1, 3], translation),
    f32("InstancePoses3D.quaternions", [1, 4], TURN),
    f32("InstancePoses3D.scales", [1, 3], scale),
  );
  const entity = (get: Lookup, at: Matrix4) => {
    const d = drawEntity(get);
    d.object.matrix.copy(at);
    return { drawn: d };
  };
  const drawn = new Map<string, { drawn: Drawn }>([
    ["a", entity(asset(255, [0, 0, 0.1]), new Matrix4().makeTranslation(1, 0, 0))],
    ["b", entity(asset(255, [0, 0.2, 0], [2, 1, 3]), new Matrix4().makeRotationZ(Math.PI / 2))],
    ["see-through", entity(asset(128, [0, 0, 0]), new Matrix4())],
  ]);
  const merged = new MergedAssets(new Object3D() as never);
  merged.update(drawn);
  assert.deepEqual(merged.members, ["a", "b"], "the see-through copy draws apart");
  const g = merged.mesh.geometry;
  assert.equal(g.drawRange.count, 6);
  // Each entity's own instance, placed by the entity's matrix: where its vertices land and which way they face.
  const own = (e: string) => {
    const d = drawn.get(e)!.drawn;
    const [instanced] = byVisualizer(d.object, "Asset3D") as InstancedMesh[];
    const m = new Matrix4();
    instanced.getMatrixAt(0, m);
    const world = d.object.matrix.clone().multiply(m);
    const normal = new Vector3().fromBufferAttribute(instanced.geometry.attributes.normal as BufferAttribute, 0).applyMatrix3(new Matrix3().getNormalMatrix(world)).normalize();
    return { positions: placed(instanced.geometry, world), normal: [...normal.toArray(), ...normal.toArray(), ...normal.toArray()] };
  };
  near(g.attributes.position.array.slice(0, 18), [...own("a").positions, ...own("b").positions], "positions");
  near(g.attributes.normal.array.slice(0, 18), [...own("a").normal, ...own("b").normal], "normals");
  const c = new Color().setHex((144 << 16) | (100 << 8) | 50);
  near(g.attributes.color.array.slice(0, 3), c.toArray(), "the instance colour, as the instances take it");
  assert.equal(merged.mesh.material.vertexColors, true);

  // Alone, an entity draws its own.
  drawn.delete("b");
  merged.update(drawn);
  assert.deepEqual(merged.members, []);
});
