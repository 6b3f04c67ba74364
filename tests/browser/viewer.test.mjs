// The viewer page in Debian's chromium, headless with software WebGL, on the fixture program's
// scene: the red box shows where the page frames it and moves, the counters grow, a reload shows
// the same scene from the server's replay, and a wrapper page whose storage throws shows its error.
// Chromium starts with its background traffic off and a fresh profile, and every host but
// loopback resolves to nothing.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { PNG } from "pngjs";

const fixturePath = process.env.ZARN_VIEWER_FIXTURE;
const chromiumPath = process.env.ZARN_CHROMIUM || "/usr/bin/chromium";
assert.ok(fixturePath, "ZARN_VIEWER_FIXTURE names the fixture program");

let fixture;
let url;
let profile;
let browser;

before(async () => {
  fixture = spawn(fixturePath, [], { stdio: ["pipe", "pipe", "inherit"] });
  url = await new Promise((resolve, reject) => {
    let out = "";
    fixture.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^url (\S+)$/m);
      if (m) resolve(m[1]);
    });
    fixture.on("exit", (code) => reject(new Error(`the fixture exited (${code})`)));
  });
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\?theme=dark&url=velna%2Bhttp%3A%2F%2F127\.0\.0\.1%3A\d+%2Fproxy$/);
  profile = mkdtempSync(join(tmpdir(), "zarn-chromium-"));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 480, height: 360 },
    args: [
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--use-angle=swiftshader",
      "--enable-unsafe-swiftshader",
      "--ignore-gpu-blocklist",
    ],
  });
});

after(async () => {
  await browser?.close();
  fixture?.stdin.end();
  if (fixture && fixture.exitCode === null) await new Promise((r) => fixture.on("exit", r));
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const viewerFrame = (page) => page.frames().find((f) => f.url().includes("/viewer/index.html"));

async function openViewer(page) {
  await page.goto(url);
  await page.waitForFunction(() => !!document.querySelector("iframe"));
  let frame;
  for (let i = 0; i < 100 && !(frame = viewerFrame(page)); ++i) await page.waitForTimeout(50);
  assert.ok(frame, "the wrapper page embeds the viewer");
  await frame.waitForFunction(() => window.zarnViewer && window.zarnViewer.applied["world/box"] > 3, null, { timeout: 20000 });
  return frame;
}

// The viewer canvas's pixels as PNG rows.
async function pixels(frame) {
  const png = PNG.sync.read(await (await frame.$("canvas")).screenshot());
  const at = (x, y) => {
    const i = 4 * (y * png.width + x);
    return [png.data[i], png.data[i + 1], png.data[i + 2]];
  };
  return { width: png.width, height: png.height, at };
}

const isRed = ([r, g, b]) => r > 90 && r > 2 * g && r > 2 * b;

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
