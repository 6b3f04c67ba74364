// Transforms: an entity chain, named frames with static and timed rows (timed winning), the
// frame of an entity ("tf#/"), a 180° flip at the root, and view coordinates.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Vector3 } from "three";

import { EntityStore } from "../src/store.js";
import { SceneTransforms, viewCoordinatesBasis } from "../src/transforms.js";
import { fixture, frameChunk, staticData, text, timedData, transform } from "./fixtures.js";

const at = (ns: bigint) => ({ timeline: "sensor_time", ns });

function near(v: Vector3, want: number[]): void {
  const got = v.toArray();
  assert.ok(got.every((x, i) => Math.abs(x - want[i]) < 1e-6), `${got} is not ${want}`);
}

test("children inherit their ancestors' transforms, the timed one at the cursor winning", () => {
  const s = new EntityStore();
  s.apply(staticData("world", ...transform([1, 0, 0])));
  s.apply(staticData("world/arm", ...transform([0, 1, 0], [0, 0, Math.SQRT1_2, Math.SQRT1_2]))); // 90° about z
  s.apply(timedData("world/arm/hand", 10n, ...transform([2, 0, 0])));
  s.apply(staticData("world/arm/hand", ...transform([5, 0, 0])));
  const t = new SceneTransforms(s, at(10n));
  // hand's x runs along the world's y after the arm's turn.
  near(new Vector3(0, 0, 0).applyMatrix4(t.entityWorld("world/arm/hand")), [1, 3, 0]);
  near(new Vector3(0, 0, 0).applyMatrix4(t.at(at(5n)).entityWorld("world/arm/hand")), [1, 6, 0]);
  // An entity without a transform of its own sits where its parent does.
  near(new Vector3(0, 0, 0).applyMatrix4(t.at(at(10n)).entityWorld("world/arm/marker")), [1, 1, 0]);
});

test("named frames chain to tf#/ entity frames, timed rows win per child frame, the root flip turns 180°", () => {
  const s = new EntityStore();
  for (const m of fixture("small_scene.zvln")) s.apply(m);
  // Static: tf#/viz/hand -> base_link is a 180° turn about x; base_link -> thumb_1 moves (0, .01, .02).
  // Timed at 0.25 s: base_link -> thumb_1 at the same place turned 45° about z.
  s.apply(staticData("viz/hand", ...transform([0, 0, 1])));
  s.apply(staticData("viz/hand/model/link", text("CoordinateFrame.frame", ["thumb_1"])));
  const t = new SceneTransforms(s, at(0n));
  near(new Vector3(0, 1, 1).applyMatrix4(t.frameWorld("base_link")), [0, -1, 0]);
  near(new Vector3(1, 0, 0).applyMatrix4(t.frameWorld("thumb_1")), [1, -0.01, 0.98]);
  t.at(at(250_000_000n));
  near(new Vector3(1, 0, 0).applyMatrix4(t.frameWorld("thumb_1")), [Math.SQRT1_2, -0.01 - Math.SQRT1_2, 0.98]);
  // An entity with a coordinate frame draws its data there, not along its entity path.
  near(new Vector3(0, 0, 0).applyMatrix4(t.dataWorld("viz/hand/model/link")), [0, -0.01, 0.98]);
  // A frame nobody places is the world.
  near(new Vector3(1, 2, 3).applyMatrix4(t.frameWorld("nowhere")), [1, 2, 3]);
});

test("a later static row replaces the edge; a cycle of frames ends", () => {
  const s = new EntityStore();
  s.apply(frameChunk("a", [["root", "x", [1, 0, 0], [0, 0, 0, 1]]]));
  s.apply(frameChunk("b", [["root", "x", [2, 0, 0], [0, 0, 0, 1]], ["x", "y", [0, 1, 0], [0, 0, 0, 1]]]));
  s.apply(frameChunk("c", [["q", "p", [0, 0, 1], [0, 0, 0, 1]], ["p", "q", [0, 0, 1], [0, 0, 0, 1]]]));
  const t = new SceneTransforms(s, null);
  near(new Vector3().applyMatrix4(t.frameWorld("y")), [2, 1, 0]);
  assert.ok(Number.isFinite(new Vector3().applyMatrix4(t.frameWorld("p")).z));
});

test("view coordinates give the up axis and keep right-handed spaces unmirrored", () => {
  const rfu = viewCoordinatesBasis([3, 5, 1])!; // Z up
  near(new Vector3(0, 0, 1).applyMatrix4(rfu), [0, 1, 0]);
  near(new Vector3(0, 1, 0).applyMatrix4(rfu), [0, 0, -1]);
  assert.equal(rfu.determinant(), 1);
  const rub = viewCoordinatesBasis([3, 1, 6])!; // three's own
  assert.deepEqual(rub.elements, [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);
  assert.equal(viewCoordinatesBasis([3, 4, 1]), null, "two axes along one line");
  assert.equal(viewCoordinatesBasis([4, 5, 1])!.determinant(), -1, "left-handed is a mirror");
});
