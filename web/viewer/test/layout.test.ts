// The layout transmissions of the golden streams as the page reads them, the newest active one
// winning, and the contents, visibility and visualizer rules of a view.
import assert from "node:assert/strict";
import { test } from "node:test";

import type { Message } from "../src/format.js";
import { inContents, LayoutStore, runsVisualizer, visibleByLayout, type Layout, type ViewDef } from "../src/layout.js";
import { fixture } from "./fixtures.js";

function activeLayout(messages: Message[]): Layout {
  const store = new LayoutStore();
  let last: Layout | null = null;
  for (const m of messages) last = store.apply(m) ?? last;
  assert.ok(last, "the stream activates a layout");
  return last;
}

const viewNamed = (l: Layout, name: string) => [...l.views.values()].find((v) => v.name === name)!;

test("the tactile hand layout: nested containers with their shares, views with eyes, ranges and overrides", () => {
  const l = activeLayout(fixture("hand_layout.zvln"));
  const root = l.containers.get(l.root!)!;
  assert.deepEqual([root.kind, root.name, root.rowShares], ["vertical", "Zarn Hand 2 live visualization", [1.75, 1]]);
  const [history, grid] = root.contents.map((c) => l.containers.get(c)!);
  assert.deepEqual([history.kind, history.name, history.columnShares.map((x) => +x.toFixed(2))], ["horizontal", "Hand and force history", [1.55, 1]]);
  assert.deepEqual([grid.kind, grid.gridColumns, grid.columnShares], ["grid", 5, [1, 1, 1, 1, 1]]);
  assert.deepEqual(grid.contents.map((v) => l.views.get(v)!.name), ["Thumb fingertip", "Index fingertip", "Middle fingertip", "Ring fingertip", "Pinky fingertip"]);

  const pose = l.views.get(history.contents[0])!;
  assert.deepEqual([pose.viewClass, pose.name, pose.origin, pose.query], ["3D", "Zarn Hand 2 | Pose | Taxels | Resultants", "viz/hand", ["$origin/**"]]);
  assert.deepEqual(pose.eye!.position.map((x) => +x.toFixed(4)), [0.02, -0.27, 0.085]);
  assert.deepEqual([pose.eye!.up, pose.eye!.speed, pose.eye!.spinSpeed, pose.grid, pose.background], [[0, 0, 1], 0.24, 0, false, { kind: 3, color: [0, 0, 0, 255] }]);
  assert.deepEqual(pose.overrides.get("viz/hand/tactile/ring")!.visualizers, ["Cylinders3D", "Mesh3D"]);
  assert.deepEqual(pose.overrides.get("viz/hand/tactile/ring/panel_resultant")!.visualizers, []);

  const chart = l.views.get(history.contents[1])!;
  assert.equal(chart.viewClass, "TimeSeries");
  assert.deepEqual(chart.timeRanges.get("sensor_time"), { start: -60_000_000_000n, end: 0n });
  assert.deepEqual(chart.timeAxis, { link: 1, viewRange: { start: -60_000_000_000n, end: 0n }, zoomLock: true });
  assert.equal(chart.eye, undefined);
  assert.deepEqual(l.panels, { blueprint: { state: "expanded", timeline: undefined }, selection: { state: "expanded", timeline: undefined }, time: { state: "expanded", timeline: "sensor_time" } });
});

test("the glove layout: 45 : 55, fixed 2D bounds, hidden point clouds", () => {
  const l = activeLayout(fixture("glove_layout.zvln"));
  const root = l.containers.get(l.root!)!;
  assert.deepEqual([root.kind, root.columnShares], ["horizontal", [45, 55]]);
  const raw = viewNamed(l, "Raw 24x31");
  assert.deepEqual([raw.viewClass, raw.origin], ["2D", "tactile/display/raw"]);
  assert.deepEqual(raw.bounds2d, { x: [-2.735294117647058, 33.73529411764706], y: [-2.117647058823529, 26.11764705882353] });
  const hands = viewNamed(l, "Zarn Glove");
  assert.equal(hands.overrides.get("world/waist/r_wrist/hand/tactile")!.visible, false);
  assert.equal(visibleByLayout(hands, "world/waist/l_wrist/hand/tactile"), false);
  assert.equal(visibleByLayout(hands, "world/waist/l_wrist/hand/skeleton"), true);
});

test("the newest activation marked active wins; one that is not active changes nothing", () => {
  const hand = fixture("hand_layout.zvln");
  const glove = fixture("glove_layout.zvln").map((m) => ({ ...m, layout: m.layout && "glove" }));
  const store = new LayoutStore();
  for (const m of [...hand, ...glove]) store.apply(m);
  assert.ok(viewNamed(store.active!, "Zarn Glove"));
  const inactive = { ...hand[hand.length - 1], active: false, makeDefault: true };
  assert.equal(store.apply(inactive), null);
  assert.ok(viewNamed(store.active!, "Zarn Glove"));
  assert.equal(store.defaultId, inactive.layout);
  assert.ok(viewNamed(store.apply(hand[hand.length - 1])!, "Ring fingertip"));
});

const view = (origin: string, query: string[], overrides: ViewDef["overrides"] = new Map()): ViewDef => ({
  entity: "view/x", viewClass: "3D", name: "", origin, query, timeRanges: new Map(), overrides,
});

test("contents queries select the origin and what lies below it", () => {
  const cases: [string, string[], string, boolean][] = [
    ["viz/hand", ["$origin/**"], "viz/hand", true],
    ["viz/hand", ["$origin/**"], "viz/hand/tactile/thumb", true],
    ["viz/hand", ["$origin/**"], "viz/handle", false],
    ["viz/hand", ["$origin/**"], "world", false],
    ["tactile/display/raw", [], "tactile/display/raw", true], // no query: everything under the origin
    ["", ["world/**"], "world/waist", true],
    ["", ["world/**"], "tactile/display/raw", false],
    ["", ["/**"], "anything/at/all", true],
    ["viz/hand", ["$origin/**", "- $origin/tactile/**"], "viz/hand/tactile/ring", false],
    ["viz/hand", ["$origin"], "viz/hand/model", false],
  ];
  for (const [origin, query, entity, want] of cases) assert.equal(inContents(view(origin, query), entity), want, `${origin} ${query} ${entity}`);
});

test("an override's visualizers decide what draws; the user's toggle beats the layout's, children follow", () => {
  const v = view("viz/hand", ["$origin/**"], new Map([
    ["viz/hand/tactile/thumb", { visualizers: ["Cylinders3D", "Mesh3D"] }],
    ["viz/hand/tactile/thumb/panel_resultant", { visualizers: [] }],
    ["viz/hand/model", { visible: false }],
  ]));
  assert.equal(runsVisualizer(v, "viz/hand/tactile/thumb", "Mesh3D"), true);
  assert.equal(runsVisualizer(v, "viz/hand/tactile/thumb", "Points3D"), false);
  assert.equal(runsVisualizer(v, "viz/hand/tactile/thumb/panel_resultant", "Cylinders3D"), false);
  assert.equal(runsVisualizer(v, "viz/hand/tactile/thumb/taxels", "Points3D"), true);
  assert.equal(visibleByLayout(v, "viz/hand/model/visual_00"), false);
  const user = new Map([["viz/hand/model", true], ["viz/hand/model/visual_01", false]]);
  assert.equal(visibleByLayout(v, "viz/hand/model/visual_00", user), true);
  assert.equal(visibleByLayout(v, "viz/hand/model/visual_01", user), false);
});
