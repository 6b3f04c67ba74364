// The page under the viewers' layouts (built by the viewers' own code in the fixture program): containers
// measured on the views' boxes, the pose eye, the resultant chart with its series, moving window and NaN gap,
// the glove viewer's skeleton and EMF boxes, the raw tactile image in its fixed bounds, the hidden point cloud
// and its toggle, and the selection panel's tensor.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { isRed, launchBrowser, openViewer, pixels, startFixture } from "./harness.mjs";

let launched;
before(async () => {
  launched = await launchBrowser({ width: 1280, height: 800 });
});
after(async () => {
  await launched?.close();
});

// Opens the scene's page once its layout is active with `views` views.
async function layoutPage(url, views) {
  const page = await launched.context.newPage();
  const frame = await openViewer(page, url, (n) => window.zarnViewer && window.zarnViewer.layout !== null && window.zarnViewer.views.length === n, views);
  await page.waitForTimeout(300);
  return { page, frame };
}

const status = (frame) => frame.evaluate(() => JSON.parse(JSON.stringify(window.zarnViewer)));
const byName = (s, name) => {
  const v = s.views.find((x) => x.name === name);
  assert.ok(v, `a view named "${name}" among ${s.views.map((x) => x.name)}`);
  return v;
};
const near = (got, want, tolerance, what) => assert.ok(Math.abs(got - want) <= tolerance, `${what}: ${got} is not ${want} ± ${tolerance}`);
const viewElement = (frame, name) => frame.$(`.view[data-name="${name}"]`);

// The centroid of the red pixels in an element's picture, as fractions of its size.
async function redCentroid(element) {
  const p = await pixels(element);
  let n = 0, sx = 0, sy = 0;
  for (let y = 0; y < p.height; ++y) for (let x = 0; x < p.width; ++x) if (isRed(p.at(x, y))) { ++n; sx += x; sy += y; }
  return { n, x: sx / n / p.width, y: sy / n / p.height };
}

async function expectBoxCentred(frame, name) {
  const c = await redCentroid(await viewElement(frame, name));
  assert.ok(c.n > 100, `the box shows in "${name}" (${c.n} red pixels)`);
  near(c.x, 0.5, 0.03, "box centre x");
  near(c.y, 0.5, 0.03, "box centre y");
}

const FINGERS = ["Thumb", "Index", "Middle", "Ring", "Pinky"];
const POSE = "Zarn Hand 2 | Pose | Taxels | Resultants";
const CHART = "Finger resultant force |F| (N)";
// The series colours, thumb .. pinky.
const COLOURS = [[230, 126, 34, 255], [52, 152, 219, 255], [46, 204, 113, 255], [155, 89, 182, 255], [231, 76, 60, 255]];
const isThumbOrange = ([r, g, b]) => r > 100 && g / r > 0.42 && g / r < 0.68 && b / r < 0.25;

describe("the tactile hand layout", () => {
  let fixture;
  let page;
  let frame;
  before(async () => {
    fixture = await startFixture("hand");
    ({ page, frame } = await layoutPage(fixture.url, 7));
  });
  after(async () => {
    await page?.close();
    await fixture?.stop();
  });

  test("rows of 1.75 : 1, a history of 1.55 : 1 and five panels in one row, with the views' names", async () => {
    const s = await status(frame);
    assert.deepEqual(s.views.map((v) => v.name), [POSE, CHART, ...FINGERS.map((f) => `${f} fingertip`)]);
    const pose = byName(s, POSE).box, chart = byName(s, CHART).box;
    const panels = FINGERS.map((f) => byName(s, `${f} fingertip`).box);
    near(pose.height / panels[0].height, 1.75, 0.02, "root rows");
    near(pose.width / chart.width, 1.55, 0.02, "history columns");
    for (const p of panels) {
      near(p.y, panels[0].y, 0.5, "one row");
      near(p.width, panels[0].width, 1, "equal columns");
    }
    near(panels[4].x + panels[4].width - panels[0].x, pose.width + chart.width, 1, "the row spans the history");
    assert.deepEqual(s.panels, { blueprint: "expanded", selection: "expanded", time: "expanded" });
    // The time panel takes its timeline from the first stamped data, which a busy machine may bring after the layout.
    await frame.waitForFunction(() => window.zarnViewer.timeline !== null, null, { timeout: 20000 });
    assert.equal(await frame.$eval("#time select", (e) => e.value), "sensor_time");
    assert.equal((await status(frame)).timeline, "sensor_time");
  });

  test("the pose eye puts the box at the look target in the middle of the pose view", async () => {
    await expectBoxCentred(frame, POSE);
    const pose = byName(await status(frame), POSE);
    near(pose.speed, 0.24, 1e-6, "pose eye speed");
    for (const f of FINGERS) assert.ok(byName(await status(frame), `${f} fingertip`).entities.includes(`viz/hand/tactile/${f.toLowerCase()}/taxels`));
  });

  test("the chart shows the five styled series over the last 60 s, moving with live time, with a gap at the NaN values", async () => {
    const first = byName(await status(frame), CHART);
    assert.deepEqual(first.series.map((x) => x.name), FINGERS.map((f) => `${f} |F|`));
    assert.deepEqual(first.series.map((x) => x.color), COLOURS);
    assert.deepEqual(first.series.map((x) => x.width), [2.5, 2.5, 2.5, 2.5, 2.5]);
    assert.deepEqual([first.start, first.end, first.zoomLock], [-60, 0, true]);
    // The thumb is NaN from 20 s to 30 s: two runs around the gap, the others one run each. The
    // cursor stops while the picture is read, so that pixels and times agree.
    const cursorS = (s) => Number(BigInt(s.newestTime)) / 1e9;
    await frame.uncheck("#time input[type=checkbox]");
    await page.waitForTimeout(500);
    const s1 = await status(frame);
    assert.equal(s1.following, false);
    const thumb = byName(s1, CHART).series[0].segments;
    assert.equal(thumb.length, 2, JSON.stringify(thumb));
    near(thumb[0][1] + cursorS(s1), 19.9, 0.15, "the thumb's line ends before the gap");
    near(thumb[1][0] + cursorS(s1), 30, 0.15, "and starts again after it");
    assert.ok(byName(s1, CHART).series.slice(1).every((x) => x.segments.length === 1));

    // No thumb colour in the gap's columns, some before it.
    const chart = byName(s1, CHART);
    const p = await pixels(await viewElement(frame, CHART));
    const column = (t) => chart.plot.x + ((t - cursorS(s1) - chart.start) / (chart.end - chart.start)) * chart.plot.width;
    const orangeIn = (t0, t1) => {
      let n = 0;
      for (let x = Math.ceil(column(t0)); x < Math.floor(column(t1)); ++x) for (let y = chart.plot.y; y < chart.plot.y + chart.plot.height; ++y) if (isThumbOrange(p.at(x, y))) ++n;
      return n;
    };
    assert.ok(orangeIn(10, 18) > 20, "the thumb's line before the gap");
    assert.equal(orangeIn(21, 29), 0, "no line across the NaN values");

    await page.waitForTimeout(500);
    assert.equal((await status(frame)).newestTime, s1.newestTime, "the cursor holds while not following");

    // Following again, a moment later the gap sits further back in the window. A loaded machine draws
    // late, so wait for the cursor to move rather than for a fixed time.
    await frame.check("#time input[type=checkbox]");
    await frame.waitForFunction((held) => BigInt(window.zarnViewer.newestTime) > BigInt(held) + 300000000n, s1.newestTime, { timeout: 15000 });
    const s2 = await status(frame);
    const later = byName(s2, CHART).series[0].segments;
    assert.ok(cursorS(s2) > cursorS(s1) + 0.3);
    assert.ok(later[1][0] < thumb[1][0] - 0.3, `the window moved (${later[1][0]} after ${thumb[1][0]})`);
  });
});

test("a hand without tactile sensors gets the one pose view, its eye on the box", async () => {
  const fixture = await startFixture("hand-pose");
  const { page, frame } = await layoutPage(fixture.url, 1);
  try {
    const s = await status(frame);
    assert.deepEqual(s.views.map((v) => [v.name, v.viewClass]), [["Zarn Hand 2 | Pose", "3D"]]);
    assert.equal(await frame.$eval(".root", (e) => [e.dataset.kind, e.dataset.name].join("|")), "vertical|Zarn Hand 2 pose visualization");
    await expectBoxCentred(frame, "Zarn Hand 2 | Pose");
  } finally {
    await page.close();
    await fixture.stop();
  }
});

describe("the glove viewer", () => {
  let fixture;
  let page;
  let frame;
  before(async () => {
    fixture = await startFixture("glove");
    ({ page, frame } = await layoutPage(fixture.url, 2));
    // The frames are drawn after the start: wait until the last of them has reached the page.
    await frame.waitForFunction(() => window.zarnViewer.views.some((v) => v.entities.includes("world/waist/l_wrist/hand/skeleton")));
    await page.waitForTimeout(300);
  });
  after(async () => {
    await page?.close();
    await fixture?.stop();
  });
  const count = async (name, test, box = [0, 1, 0, 1]) => {
    const p = await pixels(await viewElement(frame, name));
    let n = 0;
    for (let y = Math.floor(box[2] * p.height); y < box[3] * p.height; y += 2) {
      for (let x = Math.floor(box[0] * p.width); x < box[1] * p.width; x += 2) if (test(p.at(x, y))) ++n;
    }
    return n;
  };
  // The skeleton's confidence 0.9 colour (52, 65, 164); the receiver boxes' vermilion, blended at alpha 179.
  const isSkeleton = ([r, g, b]) => b > 110 && b > 1.5 * r && b > 1.25 * g;
  const isBox = ([r, g, b]) => r > 100 && g > 0.2 * r && g < 0.7 * r && b < 0.35 * r;
  const isPressed = ([r, g, b]) => r > 170 && g > 190 && b < 0.8 * g && b > 40;

  test("the hands and the raw image side by side at 45 : 55, in the dark theme", async () => {
    const s = await status(frame);
    const hands = byName(s, "Zarn Glove"), raw = byName(s, "Raw 24x31");
    assert.deepEqual([hands.viewClass, raw.viewClass], ["3D", "2D"]);
    near(hands.box.width / raw.box.width, 45 / 55, 0.01, "columns");
    assert.equal(await frame.evaluate(() => document.body.classList.contains("dark")), true);
  });

  test("the skeleton's coloured points sit near the centre of the 3D view, beside the EMF boxes", async () => {
    const centre = await count("Zarn Glove", isSkeleton, [0.3, 0.7, 0.3, 0.7]);
    assert.ok(centre > 10, `skeleton pixels near the centre: ${centre}`);
    assert.ok((await count("Zarn Glove", isBox)) > 10, "the receiver boxes are drawn");
  });

  test("the raw image shows 31 x 24 blocky cells inside the fixed bounds", async () => {
    const raw = byName(await status(frame), "Raw 24x31");
    assert.deepEqual(raw.bounds, { x: [-2.735294117647058, 33.73529411764706], y: [-2.117647058823529, 26.11764705882353] });
    const p = await pixels(await viewElement(frame, "Raw 24x31"));
    // The bounds fitted into the box with square cells, centred.
    const [x0, x1] = raw.bounds.x, [y0, y1] = raw.bounds.y;
    const scale = Math.min(p.width / (x1 - x0), p.height / (y1 - y0));
    const left = (x0 + x1) / 2 - p.width / scale / 2, top = (y0 + y1) / 2 - p.height / scale / 2;
    const at = (x, y) => p.at((x - left) * scale, (y - top) * scale);
    const cell = (c, r, dx = 0.5, dy = 0.5) => at(c + dx, r + dy);
    const close = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 12);
    assert.ok(close(cell(3, 2), [232, 255, 102]), `cell (3, 2) is the top of the pressure scale: ${cell(3, 2)}`);
    assert.ok(close(cell(27, 20), [219, 78, 161]), `cell (27, 20) is pressure 0.1: ${cell(27, 20)}`);
    assert.ok(close(cell(10, 10), [42, 42, 42]), `cell (10, 10) is grey: ${cell(10, 10)}`);
    assert.ok(!close(cell(0, 0), [42, 42, 42]), `cell (0, 0) is transparent: ${cell(0, 0)}`);
    // Blocky: the pressed cell keeps its colour up to near its edges, and its neighbours are grey.
    assert.ok(close(cell(3, 2, 0.1, 0.1), [232, 255, 102]) && close(cell(3, 2, 0.9, 0.9), [232, 255, 102]));
    assert.ok(close(cell(4, 2, 0.1, 0.5), [42, 42, 42]) && close(cell(3, 3, 0.5, 0.1), [42, 42, 42]));
    // The margin of the bounds around the image is background.
    assert.ok(!close(at(-1.5, 12), [42, 42, 42]) && !close(at(32.5, 12), [42, 42, 42]));
  });

  test("the hidden point cloud draws nothing until its toggle is switched on", async () => {
    const cloud = "world/waist/l_wrist/hand/tactile";
    assert.equal(byName(await status(frame), "Zarn Glove").entities.includes(cloud), false);
    assert.equal(await count("Zarn Glove", isPressed), 0);
    const toggle = await frame.$(`.bp-view[data-name="Zarn Glove"] .bp-entity[data-entity="${cloud}"] input`);
    assert.ok(toggle, "the blueprint panel lists the point cloud under the 3D view");
    assert.equal(await toggle.isChecked(), false);
    await toggle.check();
    await page.waitForTimeout(300);
    assert.ok(byName(await status(frame), "Zarn Glove").entities.includes(cloud));
    const pressed = await count("Zarn Glove", isPressed);
    assert.ok(pressed > 20, `the point cloud shows once switched on: ${pressed}`);
  });

  test("picking the skeleton shows its tensor with its dimension names", async () => {
    const skeleton = "world/waist/l_wrist/hand/skeleton";
    await frame.click(`.bp-view[data-name="Zarn Glove"] .bp-entity[data-entity="${skeleton}"] span`);
    await frame.waitForFunction((e) => window.zarnViewer.selected === e, skeleton);
    await frame.waitForSelector('#selection .sel-component[data-component="Tensor.data"]');
    assert.equal(await frame.textContent("#selection .sel-entity"), skeleton);
    assert.equal(await frame.textContent("#selection .tensor-dims"), "joint (21) × x_y_z_qx_qy_qz_qw_confidence (8)");
    const cells = await frame.$$eval("#selection .tensor tr", (rows) => rows.slice(1, 3).map((r) => [...r.querySelectorAll("td")].map((td) => td.textContent)));
    assert.deepEqual(cells[0].slice(6), ["1", "0.900000"]);
    assert.equal(cells.length, 2);
    assert.match(await frame.textContent('#selection .sel-component[data-component="Points3D.labels"]'), /joint_0, joint_1/);
  });

  // Last: it turns the eye. The page draws a view again only when something moved, and a drag must count.
  test("a still page keeps its picture, and a drag turns the eye and draws the view again", async () => {
    const el = await viewElement(frame, "Zarn Glove");
    const camera = () => frame.evaluate(() => window.zarnViewer.views.find((v) => v.name === "Zarn Glove").camera);
    const still = await el.screenshot();
    await page.waitForTimeout(300);
    assert.ok(still.equals(await el.screenshot()), "nothing moved, nothing changed");
    assert.ok((await count("Zarn Glove", isSkeleton)) > 10, "the still view still shows the skeleton");
    const eye = await camera();
    const b = await el.boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width / 2 + 150, b.y + b.height / 2, { steps: 10 });
    await page.mouse.up();
    await frame.waitForFunction((eye) => {
      const now = window.zarnViewer.views.find((v) => v.name === "Zarn Glove").camera;
      return now.some((c, i) => Math.abs(c - eye[i]) > 1e-6);
    }, eye, { timeout: 20000 });
    let turned = false;
    for (let i = 0; i < 100 && !turned; ++i) {
      turned = !still.equals(await el.screenshot());
      if (!turned) await page.waitForTimeout(100);
    }
    assert.ok(turned, "the view shows the scene from the turned eye");
    assert.notDeepEqual(await camera(), eye);
  });
});

// The real hand viewer's start: its static scene and layout, before any frame.
describe("the hand viewer's start", () => {
  const isGrey = ([r, g, b]) => r > 40 && r < 235 && Math.abs(r - g) < 14 && Math.abs(g - b) < 14;
  const isWhite = ([r, g, b]) => r > 200 && g > 200 && b > 200;
  const count = async (frame, name, test, step = 2) => {
    const p = await pixels(await viewElement(frame, name));
    let n = 0;
    for (let y = 20; y < p.height; y += step) for (let x = 0; x < p.width; x += step) if (test(p.at(x, y))) ++n;
    return n;
  };

  for (const [scene, side] of [["hand-viewer", "right"], ["hand-viewer-left", "left"]]) {
    test(`a ${side} hand shows its grey meshes in the pose view and taxels in every fingertip panel`, async () => {
      const fixture = await startFixture(scene);
      const { page, frame } = await layoutPage(fixture.url, 7);
      try {
        await page.waitForTimeout(300);
        const s = await status(frame);
        assert.deepEqual(s.views.map((v) => v.name), [POSE, CHART, ...FINGERS.map((f) => `${f} fingertip`)]);
        const grey = await count(frame, POSE, isGrey);
        assert.ok(grey > 300, `grey meshes in the pose view (${grey})`);
        for (const f of FINGERS) {
          const white = await count(frame, `${f} fingertip`, isWhite, 1);
          assert.ok(white > 9, `taxels in the ${f} panel (${white} white pixels)`);
        }
        // The pose eye sits at -y for a right hand and +y for a left one (three's z is the data's -y).
        const camera = byName(s, POSE).camera;
        assert.ok(side === "right" ? camera[2] > 0.2 : camera[2] < -0.2, `camera ${camera}`);
      } finally {
        await page.close();
        await fixture.stop();
      }
    });
  }
});
