// `zarn viz` live in the browser: the binary against simulated devices (a ZH2 with fingertips and a glove) that
// tests/netns/with-devices.sh runs in network namespaces of their own; the page it reports is opened in headless
// Chromium. The hand's frames keep arriving, the chart gets its five series, the fingertip panels draw their
// taxels and a reload shows the same scene; the glove's skeleton keeps arriving and its raw tactile image changes.
import assert from "node:assert/strict";
import { execSync } from "node:child_process";
import { after, before, describe, test } from "node:test";

import { PNG } from "pngjs";

import { launchBrowser, openViewer, pixels, privateRuntimeDir, startZarnViz } from "./harness.mjs";

const zarn = process.env.ZARN_BINARY;
const inNamespaces = !!process.env.ZARN_NETNS_DEVICE_IPS;

// A runtime directory of the test's own, so that the device this run shares is seen by no other test's scan.
const runtimeDir = privateRuntimeDir();
const startViz = (sn, extra = []) => startZarnViz(zarn, runtimeDir, sn, extra);

const status = (frame) => frame.evaluate(() => JSON.parse(JSON.stringify(window.zarnViewer)));
const viewElement = (frame, name) => frame.$(`.view[data-name="${name}"]`);
const differs = (a, b) => a.length !== b.length || a.some((v, i) => v !== b[i]);
// The view's pixels from a page screenshot: a live view never holds still long enough for an element shot.
async function picture(page, frame, name) {
  const box = await (await viewElement(frame, name)).boundingBox();
  return [...(await page.screenshot({ clip: box }))];
}

// Pixels of the grey model meshes (lit, so of any brightness above the dark background) in a view's picture.
function greyPixels(picture) {
  const png = PNG.sync.read(Buffer.from(picture));
  let grey = 0;
  for (let i = 0; i < png.data.length; i += 4) {
    const [r, g, b] = [png.data[i], png.data[i + 1], png.data[i + 2]];
    if (Math.max(r, g, b) - Math.min(r, g, b) < 12 && Math.min(r, g, b) > 60) ++grey;
  }
  return grey;
}

// Polls `probe` until `done` holds for what it returns, or a generous limit passes (a loaded machine is slow to
// render and to stream); returns the last value for the assertion to tell.
async function until(page, probe, done, limit = 20000) {
  let value = await probe();
  for (const end = Date.now() + limit; !done(value) && Date.now() < end; value = await probe()) await page.waitForTimeout(100);
  return value;
}

const skip = inNamespaces ? false : "run by tests/netns/with-devices.sh";

let launched;
before(async () => {
  if (!skip) launched = await launchBrowser({ width: 1280, height: 800 }, process.env.ZARN_NETNS_HOST_IPS.split(" "));
});
after(async () => {
  await launched?.close();
});

describe("zarn viz of a ZH2 with fingertips", { skip }, () => {
  const POSE = "Zarn Hand 2 | Pose | Taxels | Resultants";
  const CHART = "Finger resultant force |F| (N)";
  const FINGERS = ["Thumb", "Index", "Middle", "Ring", "Pinky"];
  let viz;
  let page;
  let frame;
  before(async () => {
    viz = await startViz("ZH2K0021");
    page = await launched.context.newPage();
    frame = await openViewer(page, viz.report.viewer.url, () => window.zarnViewer && window.zarnViewer.views.length === 7 && window.zarnViewer.messages > 50);
  });
  after(async () => {
    await page?.close();
    const code = await viz?.stop();
    assert.equal(code, 0, viz?.stderr());
  });

  test("the counters grow: joint transforms and every fingertip's readings keep arriving", async () => {
    const entities = ["viz/hand/transforms", "viz/hand/resultants", ...FINGERS.map((f) => `viz/hand/tactile/${f.toLowerCase()}`)];
    const first = await status(frame);
    const grew = (s, entity) => (s.received[entity] ?? 0) > (first.received[entity] ?? 0);
    const later = await until(page, () => status(frame), (s) => s.messages > first.messages + 30 && entities.every((e) => grew(s, e)));
    assert.ok(later.messages > first.messages + 30, `${first.messages} -> ${later.messages} messages`);
    for (const entity of entities) {
      assert.ok(grew(later, entity), `${entity}: ${first.received[entity]} -> ${later.received[entity]}`);
    }
  });

  test("the pose view draws the hand's meshes and they move with the hand", async () => {
    const before = await picture(page, frame, POSE);
    assert.ok(greyPixels(before) > 300, `${greyPixels(before)} grey pixels in the pose view`);
    // The simulated hand opens and closes over a few seconds: its fingers move.
    const moved = await until(page, async () => differs(before, await picture(page, frame, POSE)), (m) => m);
    assert.ok(moved, "the pose view's picture changed");
  });

  test("the chart has five series and every fingertip panel draws its taxels", async () => {
    const s = await status(frame);
    const chart = s.views.find((v) => v.name === CHART);
    assert.ok(chart, "the chart view");
    assert.deepEqual(chart.series.map((x) => x.name), FINGERS.map((f) => `${f} |F|`));
    assert.ok(chart.series.every((x) => x.segments.length > 0), "every series has points");
    for (const f of FINGERS) {
      const p = await pixels(await viewElement(frame, `${f} fingertip`));
      let white = 0;
      for (let y = 20; y < p.height; ++y) for (let x = 0; x < p.width; ++x) {
        const [r, g, b] = p.at(x, y);
        if (r > 200 && g > 200 && b > 200) ++white;
      }
      assert.ok(white > 9, `taxels in the ${f} panel (${white} white pixels)`);
    }
  });

  test("the fingertip panels take colours of the force ramp as the hand presses", async () => {
    // Green, yellow and red: the ramp's three stops.
    const stops = [[34, 197, 94], [250, 204, 21], [239, 68, 68]];
    const near = ([r, g, b]) => stops.some(([R, G, B]) => Math.abs(r - R) < 40 && Math.abs(g - G) < 40 && Math.abs(b - B) < 40);
    let coloured = 0;
    await until(page, async () => {
      for (const f of FINGERS) {
        const png = PNG.sync.read(Buffer.from(await picture(page, frame, `${f} fingertip`)));
        for (let j = 0; j < png.data.length; j += 4) if (near([png.data[j], png.data[j + 1], png.data[j + 2]])) ++coloured;
      }
      return coloured;
    }, (c) => c > 20);
    assert.ok(coloured > 20, `${coloured} pixels of the force ramp in the fingertip panels`);
  });

  test("a reload shows the same scene", async () => {
    const views = (await status(frame)).views.map((v) => v.name);
    frame = await openViewer(page, viz.report.viewer.url, () => window.zarnViewer && window.zarnViewer.views.length === 7 && window.zarnViewer.messages > 50);
    assert.deepEqual((await status(frame)).views.map((v) => v.name), views);
  });
});

describe("zarn viz of a glove", { skip }, () => {
  let viz;
  let page;
  let frame;
  before(async () => {
    viz = await startViz("ZG1J0023");
    page = await launched.context.newPage();
    frame = await openViewer(page, viz.report.viewer.url, () => window.zarnViewer && window.zarnViewer.views.length > 0 && window.zarnViewer.messages > 50);
  });
  after(async () => {
    await page?.close();
    const code = await viz?.stop();
    assert.equal(code, 0, viz?.stderr());
  });

  test("the skeleton is drawn and the views change as the glove moves", async () => {
    const s = await status(frame);
    const skeleton = Object.keys(s.received).find((e) => e.endsWith("/hand/skeleton"));
    assert.ok(skeleton, Object.keys(s.received).join(", "));
    const raw = await picture(page, frame, "Raw 24x31");
    const later = await until(page, () => status(frame), (l) => l.received[skeleton] > s.received[skeleton]);
    assert.ok(later.received[skeleton] > s.received[skeleton], `${skeleton}: ${s.received[skeleton]} -> ${later.received[skeleton]}`);
    const changed = await until(page, async () => differs(raw, await picture(page, frame, "Raw 24x31")), (c) => c);
    assert.ok(changed, "the raw tactile image changed");
  });
});

// --lan: the viewer takes the private address of the default route (given here through the first device's veth),
// and the browser loads the page and the stream from that address.
describe("zarn viz --lan", { skip }, () => {
  let viz;
  let page;
  before(() => {
    const host = process.env.ZARN_NETNS_HOST_IPS.split(" ")[0];
    execSync(`ip route replace default via ${host.slice(0, host.lastIndexOf("."))}.2`);
  });
  after(async () => {
    await page?.close();
    const code = await viz?.stop();
    execSync("ip route del default");
    assert.equal(code, 0, viz?.stderr());
  });

  test("the page and the stream come from the LAN address", async () => {
    viz = await startViz("ZG1J0023", ["--lan"]);
    const host = process.env.ZARN_NETNS_HOST_IPS.split(" ")[0];
    assert.equal(viz.report.viewer.lan, true);
    assert.ok(viz.report.viewer.url.startsWith(`http://${host}:`), viz.report.viewer.url);
    assert.ok(viz.report.viewer.url.includes(encodeURIComponent(`velna+http://${host}:`)), viz.report.viewer.url);
    page = await launched.context.newPage();
    await openViewer(page, viz.report.viewer.url, () => window.zarnViewer && window.zarnViewer.messages > 50);
  });
});
