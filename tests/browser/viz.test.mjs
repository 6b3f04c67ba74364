// `zarn viz` live in the browser: the binary against simulated devices (a ZH2 with fingertips and a glove) that
// tests/netns/with-devices.sh runs in network namespaces of their own; the page it reports is opened in headless
// Chromium. The hand moves in the pose view, the chart gets its five series, the fingertip panels take colours of
// the force ramp, and a reload shows the same scene; the glove's skeleton and raw tactile image are drawn.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, describe, test } from "node:test";

import { launchBrowser, openViewer, pixels } from "./harness.mjs";

const zarn = process.env.ZARN_BINARY;
const inNamespaces = !!process.env.ZARN_NETNS_DEVICE_IPS;

// Starts `zarn --jsonl viz --sn SN --no-open` and resolves with its report once it is printed.
async function startViz(sn) {
  const child = spawn(zarn, ["--jsonl", "viz", "--sn", sn, "--no-open"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, NO_COLOR: "1", ZARN_NO_UPDATE_CHECK: "1" },
  });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const report = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(JSON.parse(out.slice(0, nl)));
    });
    child.on("exit", (code) => reject(new Error(`zarn viz exited (${code}): ${err}`)));
  });
  const stop = async () => {
    if (child.exitCode !== null) return child.exitCode;
    const ended = new Promise((r) => child.on("exit", (code) => r(code)));
    child.kill("SIGINT");
    return ended;
  };
  return { report, stop, stderr: () => err };
}

const status = (frame) => frame.evaluate(() => JSON.parse(JSON.stringify(window.zarnViewer)));
const viewElement = (frame, name) => frame.$(`.view[data-name="${name}"]`);
const differs = (a, b) => a.length !== b.length || a.some((v, i) => v !== b[i]);
async function picture(frame, name) {
  return [...(await (await viewElement(frame, name)).screenshot())];
}

const skip = inNamespaces ? false : "run by tests/netns/with-devices.sh";

let launched;
before(async () => {
  if (!skip) launched = await launchBrowser({ width: 1280, height: 800 });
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

  test("the counters grow and the hand moves", async () => {
    const first = await status(frame);
    const before = await picture(frame, POSE);
    await page.waitForTimeout(1000);
    const later = await status(frame);
    assert.ok(later.messages > first.messages + 30, `${first.messages} -> ${later.messages} messages`);
    assert.ok(differs(before, await picture(frame, POSE)), "the pose view changed in a second");
  });

  test("the chart has five series and the fingertip panels show force colours", async () => {
    const s = await status(frame);
    const chart = s.views.find((v) => v.name === CHART);
    assert.ok(chart, "the chart view");
    assert.deepEqual(chart.series.map((x) => x.name), FINGERS.map((f) => `${f} |F|`));
    assert.ok(chart.series.every((x) => x.segments.length > 0), "every series has points");
    for (const f of FINGERS) {
      const p = await pixels(await viewElement(frame, `${f} fingertip`));
      let coloured = 0;
      for (let y = 20; y < p.height; y += 2) for (let x = 0; x < p.width; x += 2) {
        const [r, g, b] = p.at(x, y);
        if (Math.max(r, g, b) - Math.min(r, g, b) > 60) ++coloured;
      }
      assert.ok(coloured > 5, `force colours in the ${f} panel (${coloured})`);
    }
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
    assert.ok(Object.keys(s.received).some((e) => e.endsWith("/skeleton")), Object.keys(s.received).join(", "));
    const names = s.views.map((v) => v.name);
    const shots = await Promise.all(names.map((n) => picture(frame, n)));
    await page.waitForTimeout(1000);
    const later = await Promise.all(names.map((n) => picture(frame, n)));
    assert.ok(shots.some((p, i) => differs(p, later[i])), "some view changed in a second");
  });
});
