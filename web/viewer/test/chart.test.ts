// The chart's data: series styled by SeriesLines, the window relative to the cursor that moves with
// it, NaN values that break a line, entities outside the view left out, and the points a line is
// stroked through.
import assert from "node:assert/strict";
import { test } from "node:test";

import { chartData, columnPoints } from "../src/chart.js";
import type { Component } from "../src/format.js";
import type { ViewDef } from "../src/layout.js";
import { EntityStore } from "../src/store.js";
import { staticData, text, timedData } from "./fixtures.js";

const f64 = (values: number[]): Component => ({ name: "Scalars.values", type: "f64", shape: [values.length], values: new Float64Array(values) });
const S = 1_000_000_000n;

const chart: ViewDef = {
  entity: "view/c", viewClass: "TimeSeries", name: "", origin: "viz/hand/resultants", query: ["$origin/**"],
  timeRanges: new Map([["sensor_time", { start: -10n * S, end: 0n }]]), overrides: new Map(),
};

function store(): EntityStore {
  const s = new EntityStore();
  s.apply(staticData("viz/hand/resultants", text("SeriesLines.names", ["Thumb |F|", "Index |F|"]),
    { name: "SeriesLines.colors", type: "u8", shape: [2, 4], values: new Uint8Array([230, 126, 34, 255, 52, 152, 219, 255]) },
    { name: "SeriesLines.widths", type: "f32", shape: [1], values: new Float32Array([2.5]) }));
  for (let t = 0n; t <= 20n; ++t) s.apply(timedData("viz/hand/resultants", t * S, f64([t >= 14n && t < 16n ? NaN : 1, 2])));
  s.apply(timedData("elsewhere", 5n * S, f64([100])));
  return s;
}

test("series take the entity's names, colours and widths; a NaN breaks the line", () => {
  const d = chartData(store(), chart, { timeline: "sensor_time", ns: 20n * S })!;
  assert.deepEqual(d.series.map((s) => [s.name, s.color, s.width]), [["Thumb |F|", [230, 126, 34, 255], 2.5], ["Index |F|", [52, 152, 219, 255], 2.5]]);
  assert.deepEqual(d.series[0].segments.map((r) => [r[0][0], r[r.length - 1][0]]), [[-10, -7], [-4, 0]]);
  assert.deepEqual(d.series[1].segments.map((r) => r.length), [11]);
  assert.deepEqual([d.start, d.end, d.yMin, d.yMax], [-10, 0, 1, 2]);
});

test("the window follows the cursor and leaves later values out", () => {
  const d = chartData(store(), chart, { timeline: "sensor_time", ns: 8n * S })!;
  assert.deepEqual(d.series[1].segments[0].map((p) => p[0]), [-8, -7, -6, -5, -4, -3, -2, -1, 0]);
  const zoomed = chartData(store(), chart, { timeline: "sensor_time", ns: 20n * S }, 0.5)!;
  assert.deepEqual([zoomed.start, zoomed.series[1].segments[0].length], [-5, 6]);
  assert.equal(chartData(store(), chart, null), null);
});

test("a line is stroked through each pixel column's first, lowest, highest and last points, in order", () => {
  const line: [number, number][] = [[0.1, 5], [0.3, 9], [0.5, 1], [0.9, 4], [1.2, 7], [2.0, 3], [2.5, 3], [4.7, 0]];
  // Four or fewer a column: all of them, in their order.
  assert.deepEqual(columnPoints(line).map((p) => line.indexOf(p)), [0, 1, 2, 3, 4, 5, 6, 7]);
  // A dozen points in a column keep four; a point alone stays.
  const dense: [number, number][] = Array.from({ length: 12 }, (_, i) => [3 + i / 12, (5 * i + 3) % 12]);
  assert.deepEqual(columnPoints(dense), [dense[0], dense[4], dense[9], dense[11]], "first, highest, lowest, last");
  assert.deepEqual(columnPoints([[7, 1]]), [[7, 1]]);
});
