// The entity store: static latest-wins per component, timed values at the cursor over static
// ones, the partial mesh join, the counts, and the byte budget of the timed values.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { decodeStream, recycle, type Message } from "../src/format.js";
import { EntityStore, valueBytes } from "../src/store.js";
import { MAX_TIMED_VALUES } from "../src/timeline.js";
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

test("a history keeps what a list sorted by time would: out of order, replaced at the same time, past its count", () => {
  // Mostly ascending times, as a stream sends them, with some late and some repeated; a value of
  // another shape now and then (kept as it came, beside the small values in the columns).
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  const s = new EntityStore();
  const model: { ns: bigint; v: number[] }[] = [];
  let newest = 0;
  for (let k = 0; k < 3 * MAX_TIMED_VALUES; ++k) {
    const r = random();
    const ns = BigInt(r < 0.8 ? ++newest : r < 0.9 ? Math.max(0, newest - Math.floor(random() * 50)) : newest);
    const v = r > 0.97 ? [k, k, k, k] : [k, -k, 0.5];
    s.apply(timedData("e", ns, f32("Points3D.positions", [1, v.length], v)));
    let i = model.length;
    while (i > 0 && model[i - 1].ns > ns) --i;
    if (i > 0 && model[i - 1].ns === ns) model[i - 1] = { ns, v };
    else if (!(model.length === MAX_TIMED_VALUES && i === 0)) {
      model.splice(i, 0, { ns, v });
      if (model.length > MAX_TIMED_VALUES) model.shift();
    }
    if (k % 997 !== 0 && k !== 3 * MAX_TIMED_VALUES - 1) continue;
    const held = s.timedValues("e", "Points3D.positions", "sensor_time");
    assert.deepEqual(held.map((t) => t.ns), model.map((m) => m.ns), `times after ${k + 1} values`);
    assert.deepEqual(held.map((t) => [...(t.component.values as Float32Array)]), model.map((m) => m.v), `values after ${k + 1} values`);
  }
  // The value at the cursor is the same record while it stands, so the drawing sees it unchanged.
  const cursor = at(model[100].ns);
  assert.equal(s.component("e", "Points3D.positions", cursor), s.component("e", "Points3D.positions", cursor));
  assert.deepEqual([...(s.component("e", "Points3D.positions", cursor)!.values as Float32Array)], model[100].v);
});

// A stream of one timed data message at "e": `count` f64 scalars of value v, read as the page reads the
// stream (its buffers are the ones the page recycles).
function encodedStream(v: number, count = 2): Uint8Array {
  const head = new TextEncoder().encode(JSON.stringify({
    kind: "data", sent_us: 0, entity: "e", static: false, times: [{ timeline: "t", type: "duration", ns: "5" }],
    components: [{ name: "Scalars.values", type: "f64", shape: [count], blob: 0 }],
  }));
  const blob = new Uint8Array(new Float64Array(count).fill(v).buffer);
  const body = new Uint8Array(4 + head.length + 4 + blob.length);
  const dv = new DataView(body.buffer);
  dv.setUint32(0, head.length, true);
  body.set(head, 4);
  dv.setUint32(4 + head.length, blob.length, true);
  body.set(blob, 8 + head.length);
  const out = new Uint8Array(12 + body.length);
  out.set([0x5a, 0x56, 0x4c, 0x4e, 1, 0, 0, 0]);
  new DataView(out.buffer).setUint32(8, body.length, true);
  out.set(body, 12);
  return out;
}

// The byte budget of the timed values: a heavy stream (a fingertip's mesh, 70 KB a frame) beside
// light ones (a chart's scalars), each frame one value of every component.
describe("the history's byte budget", () => {
  const mesh = (ns: bigint) => timedData("tip", ns, f32("Mesh3D.vertex_positions", [5832, 3], new Array(3 * 5832).fill(Number(ns))));
  const scalar = (ns: bigint) => timedData("chart", ns, f32("Scalars.values", [1], [Number(ns)]));
  const times = (s: EntityStore, entity: string, name: string) => s.timedValues(entity, name, "sensor_time").map((t) => t.ns);
  const BUDGET = 4 * 2 ** 20; // 4,096 scalars and about 40 meshes

  test("a stream of large values stays within the budget, dropping the oldest, while light values keep their count", () => {
    const s = new EntityStore(BUDGET);
    let most = 0;
    for (let i = 1n; i <= 5000n; ++i) {
      s.apply(mesh(i));
      s.apply(scalar(i));
      most = Math.max(most, s.heldBytes);
      assert.ok(s.heldBytes <= BUDGET, `${s.heldBytes} bytes held after frame ${i}`);
    }
    const held = times(s, "tip", "Mesh3D.vertex_positions");
    // The newest frames, in one run without a gap: the oldest went first. The scalars keep all they
    // may, and the meshes most of what is left.
    const room = BUDGET - MAX_TIMED_VALUES * valueBytes(scalar(0n).components[0]);
    const each = valueBytes(mesh(0n).components[0]);
    assert.ok(held.length * each > 0.9 * room && held.length * each <= room, `${held.length} meshes held`);
    assert.deepEqual(held, held.map((_, i) => 5000n - BigInt(held.length - 1 - i)));
    assert.deepEqual(times(s, "chart", "Scalars.values"), Array.from({ length: MAX_TIMED_VALUES }, (_, i) => BigInt(5000 - MAX_TIMED_VALUES + 1 + i)));
    assert.ok(most > BUDGET * 0.9, "the budget is used, not left empty");
    // Scrubbing back shows what is held: before the oldest mesh held there is none.
    assert.equal(s.component("tip", "Mesh3D.vertex_positions", at(held[0] - 1n)), undefined);
    assert.equal((s.component("tip", "Mesh3D.vertex_positions", at(held[0]))!.values as Float32Array)[0], Number(held[0]));
  });

  test("of several heavy histories the heaviest lose first, down to one level", () => {
    const s = new EntityStore(BUDGET);
    const big = (e: string, n: number, ns: bigint) => timedData(e, ns, f32("Mesh3D.vertex_colors", [n], new Array(n).fill(0)));
    for (let i = 1n; i <= 400n; ++i) {
      s.apply(big("large", 8192, i)); // 32 KB
      s.apply(big("small", 2048, i)); // 8 KB
      assert.ok(s.heldBytes <= BUDGET);
    }
    const large = times(s, "large", "Mesh3D.vertex_colors").length;
    const small = times(s, "small", "Mesh3D.vertex_colors").length;
    // Equal bytes, so about four times as many of the lighter values.
    assert.ok(small > 3 * large && small < 5 * large, `${large} large, ${small} small values held`);
  });

  test("static values are never dropped, and every component keeps its newest value", () => {
    const s = new EntityStore(100_000);
    const blob = (n: number) => f32("Mesh3D.triangle_indices", [n], new Array(n).fill(1));
    s.apply(staticData("tip", blob(50_000))); // 200 KB, above the budget on its own
    for (let i = 1n; i <= 10n; ++i) {
      s.apply(timedData("a", i, f32("Mesh3D.vertex_positions", [40_000], new Array(40_000).fill(0)))); // 160 KB each
      s.apply(timedData("b", i, f32("Mesh3D.vertex_positions", [30], new Array(30).fill(Number(i)))));
    }
    assert.equal(s.component("tip", "Mesh3D.triangle_indices", at(5n))!.shape[0], 50_000);
    assert.deepEqual(times(s, "a", "Mesh3D.vertex_positions"), [10n], "a value above the budget: the newest alone");
    assert.ok(times(s, "b", "Mesh3D.vertex_positions").at(-1) === 10n);
    assert.equal((s.component("b", "Mesh3D.vertex_positions", at(10n))!.values as Float32Array)[0], 10);
    s.clear();
    assert.equal(s.heldBytes, 0);
  });

  test("a dropped value's buffer goes to the next value of its size only once no timeline holds it", () => {
    const s = new EntityStore();
    const values = (v: number) => decodeStream(encodedStream(v))[0];
    const on = (m: Message, ...timelines: string[]): Message => ({ ...m, times: timelines.map((timeline) => ({ timeline, type: "duration", ns: 5n })) });
    const read = (timeline: string) => [...(s.component("e", "Scalars.values", { timeline, ns: 5n })!.values as Float64Array)];
    s.apply(on(values(1), "a", "b"));
    s.apply(on(values(2), "a")); // replaces the first on a; b still holds it
    s.apply(on(values(3), "c"));
    s.apply(on(values(4), "b")); // now no timeline holds the first
    s.apply(on(values(5), "d"));
    assert.deepEqual([read("a"), read("b"), read("c"), read("d")], [[2, 2], [4, 4], [3, 3], [5, 5]]);
  });

  test("a spare buffer of one size is kept however many of another size came back before it", () => {
    // The first trim gives back tens of megabytes of the heaviest size at once.
    for (let i = 0; i < 1500; ++i) recycle(new Float32Array(7140)); // 28,560 bytes each
    const mine = new Float64Array(4000); // larger than any room a full pool has left
    recycle(mine);
    const m = decodeStream(encodedStream(9, 4000))[0];
    assert.equal(m.components[0].values!.buffer, mine.buffer, "the value takes the buffer given back");
    assert.ok(mine.every((x) => x === 9));
  });

  test("a value replaced at the same time or past the count gives its bytes back", () => {
    const s = new EntityStore();
    for (let i = 0; i < 3; ++i) s.apply(timedData("e", 7n, f32("Scalars.values", [1000], new Array(1000).fill(i))));
    assert.equal(s.heldBytes, valueBytes(f32("Scalars.values", [1000], new Array(1000).fill(0))));
    s.clear();
    for (let i = 1; i <= MAX_TIMED_VALUES + 10; ++i) s.apply(timedData("e", BigInt(i), f32("Scalars.values", [1], [i])));
    assert.equal(s.heldBytes, MAX_TIMED_VALUES * valueBytes(f32("Scalars.values", [1], [0])));
  });
});
