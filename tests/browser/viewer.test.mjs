// The viewer page in Debian's chromium, headless with software WebGL, on the fixture program's
// scene: the red box shows where the page frames it and moves, the counters grow, a reload shows
// the same scene from the server's replay, and a wrapper page whose storage throws shows its error.
// Chromium starts with its background traffic off and a fresh profile, and every host but
// loopback resolves to nothing.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { isRed, launchBrowser, openViewer as open, pixels as elementPixels, startFixture } from "./harness.mjs";

let fixture;
let url;
let launched;
let browser;

before(async () => {
  fixture = await startFixture("box");
  url = fixture.url;
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\?theme=dark&url=velna%2Bhttp%3A%2F%2F127\.0\.0\.1%3A\d+%2Fproxy$/);
  launched = await launchBrowser();
  browser = launched.context;
});

after(async () => {
  await launched?.close();
  await fixture?.stop();
});

const openViewer = (page) => open(page, url, () => window.zarnViewer && window.zarnViewer.applied["world/box"] > 3);
const pixels = async (frame) => elementPixels(await frame.$("canvas"));

// Red pixels in the middle fifth of the picture, and the red columns of its middle row.
function centre(p) {
  let red = 0;
  const x0 = Math.floor(0.4 * p.width), x1 = Math.ceil(0.6 * p.width);
  const y0 = Math.floor(0.4 * p.height), y1 = Math.ceil(0.6 * p.height);
  for (let y = y0; y < y1; ++y) for (let x = x0; x < x1; ++x) if (isRed(p.at(x, y))) ++red;
  const row = [];
  for (let x = 0; x < p.width; ++x) row.push(isRed(p.at(x, Math.floor(p.height / 2))) ? 1 : 0);
  return { red, total: (x1 - x0) * (y1 - y0), row: row.join("") };
}

test("the moving box shows its colour where it is framed, moves, and the counters grow", async () => {
  const page = await browser.newPage();
  const frame = await openViewer(page);
  const status = await frame.evaluate(() => ({ ...window.zarnViewer }));
  assert.equal(status.webgl, true, `WebGL: ${status.webglError}`);
  assert.equal(status.antialias, false, "software WebGL draws without multisampling");
  await page.waitForTimeout(300);
  const first = centre(await pixels(frame));
  const before = await frame.evaluate(() => ({ messages: window.zarnViewer.messages, box: window.zarnViewer.applied["world/box"], t: window.zarnViewer.newestTime }));
  await page.waitForTimeout(1000);
  const second = centre(await pixels(frame));
  const later = await frame.evaluate(() => ({ messages: window.zarnViewer.messages, box: window.zarnViewer.applied["world/box"], t: window.zarnViewer.newestTime, delay: window.zarnViewer.delayMs }));

  assert.ok(first.red > 0.5 * first.total, `the box fills the middle (${first.red} of ${first.total} red)`);
  assert.ok(second.red > 0.5 * second.total);
  assert.notEqual(first.row, second.row, "a second later the box has moved");
  assert.ok(later.messages > before.messages && later.box > before.box);
  assert.ok(BigInt(later.t) > BigInt(before.t));
  assert.ok(later.delay >= 0 && later.delay < 5000, `delay ${later.delay} ms`);
  assert.match(await frame.textContent("#status"), /connected · \d+ messages · sensor_time/);
  await page.close();
});

test("a reload shows the same scene again, from the server's replay", async () => {
  const page = await browser.newPage();
  let frame = await openViewer(page);
  await page.reload();
  frame = await openViewer(page);
  const s = await frame.evaluate(() => ({ ...window.zarnViewer }));
  assert.equal(s.connections, 1);
  assert.equal(s.applied["world"], 1, "the static scene once, not twice");
  assert.equal(s.applied["world/bounds"], 1);
  await page.waitForTimeout(200);
  const c = centre(await pixels(frame));
  assert.ok(c.red > 0.5 * c.total);
  await page.close();
});

test("a wrapper page whose storage throws shows the error paragraph and no viewer", async () => {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    Object.defineProperty(window, "localStorage", { get() { throw new DOMException("storage denied", "SecurityError"); } });
  });
  const logged = [];
  page.on("console", (m) => logged.push(m.text()));
  await page.goto(url);
  await page.waitForSelector("#error", { state: "visible" });
  assert.equal(await page.textContent("#error"), "Failed to initialize the Velna Web Viewer because browser storage is unavailable.");
  assert.equal(await page.$("iframe"), null);
  assert.ok(logged.some((t) => t.startsWith("Failed to initialize Velna browser storage")));
  await page.close();
});

test("the wrapper page stores the page's version and hands its query to the viewer", async () => {
  const page = await browser.newPage();
  const frame = await openViewer(page);
  assert.equal(new URL(frame.url()).search, new URL(url).search);
  const version = await page.evaluate(() => localStorage.getItem("velna.version"));
  assert.match(version, /^\d+\.\d+\.\d+\+[0-9a-f]{12}$/);
  await page.close();
});
