// The entity store: static latest-wins per component, timed values at the cursor over static
// ones, the partial mesh join, and the counts.
import assert from "node:assert/strict";
import { test } from "node:test";

import { EntityStore } from "../src/store.js";
import { f32, fixture, staticData, timedData } from "./fixtures.js";

const at = (ns: bigint) => ({ timeline: "sensor_time", ns });

test("a later static value replaces a component and leaves the others", () => {
  const s = new EntityStore();
  s.apply(staticData("e", f32("Points3D.positions", [1, 3], [1, 2, 3]), f32("Points3D.radii", [1], [0.5])));
  s.apply(staticData("e", f32("Points3D.positions", [1, 3], [4, 5, 6])));
  assert.deepEqual([...(s.component("e", "Points3D.positions", null)!.values as Float32Array)], [4, 5, 6]);
  assert.deepEqual([...(s.component("e", "Points3D.radii", null)!.values as Float32Array)], [0.5]);
  assert.deepEqual(s.counts.get("e"), { received: 2, applied: 2 });
});

test("at the cursor the latest timed value at or before it wins over the static one", () => {
  const s = new EntityStore();
  const radius = (v: number) => f32("Points3D.radii", [1], [v]);
  s.apply(staticData("e", radius(1)));
  s.apply(timedData("e", 200n, radius(3)));
  s.apply(timedData("e", 100n, radius(2))); // out of order
  const r = (ns: bigint) => (s.component("e", "Points3D.radii", at(ns))!.values as Float32Array)[0];
  assert.equal(r(50n), 1);
  assert.equal(r(100n), 2);
  assert.equal(r(150n), 2);
  assert.equal(r(10_000n), 3);
  assert.deepEqual(s.newestCursor(), at(200n));
  assert.equal(s.component("e", "Points3D.radii", { timeline: "other", ns: 0n })!.values![0], 1);
});

test("a mesh's static indices and timed vertex data join at the cursor", () => {
  const s = new EntityStore();
  for (const m of fixture("small_scene.zvln")) s.apply(m);
  const e = "viz/hand/tactile/thumb";
  const names = ["Mesh3D.triangle_indices", "Mesh3D.vertex_positions", "Mesh3D.vertex_normals", "Mesh3D.vertex_colors"];
  const cursor = s.newestCursor();
  assert.deepEqual(cursor, at(250_000_000n));
  assert.deepEqual(names.map((n) => s.component(e, n, cursor)?.shape), [[2, 3], [34, 3], [34, 3], [34, 4]]);
  // Before the vertex data's time only the indices are there.
  assert.deepEqual(names.map((n) => s.component(e, n, at(0n))?.shape), [[2, 3], undefined, undefined, undefined]);
  assert.equal(s.apply(fixture("small_scene.zvln")[0]), false, "the recording message is not scene data");
});

test("clearing forgets everything, so a replay after a reconnect applies once", () => {
  const s = new EntityStore();
  const scene = fixture("small_scene.zvln");
  for (const m of scene) s.apply(m);
  const once = JSON.stringify([...s.counts]);
  s.clear();
  for (const m of scene) s.apply(m);
  assert.equal(JSON.stringify([...s.counts]), once);
});
