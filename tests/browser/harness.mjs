// The browser tests' harness: starts the fixture program on a scene, reads the viewer URL it
// prints, and launches Debian's chromium headless with software WebGL, its background traffic off,
// a fresh profile, and every host but loopback resolving to nothing.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { PNG } from "pngjs";

const fixturePath = process.env.ZARN_VIEWER_FIXTURE;
const chromiumPath = process.env.ZARN_CHROMIUM || "/usr/bin/chromium";

export async function startFixture(scene = "box") {
  assert.ok(fixturePath, "ZARN_VIEWER_FIXTURE names the fixture program");
  const child = spawn(fixturePath, [scene], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^url (\S+)$/m);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`the fixture exited (${code})`)));
  });
  const stop = async () => {
    child.stdin.end();
    if (child.exitCode === null) await new Promise((r) => child.on("exit", r));
  };
  return { url, stop };
}

// A runtime directory of the caller's own, so that a device it shares is seen by no other run's scan.
export function privateRuntimeDir() {
  const dir = mkdtempSync(join(tmpdir(), "zarn-viz-run-"));
  chmodSync(dir, 0o700);
  return dir;
}

// Starts `zarn --jsonl viz --sn SN --no-open` (and `extra`) and resolves with its report once it is printed.
export async function startZarnViz(zarn, runtimeDir, sn, extra = []) {
  const child = spawn(zarn, ["--jsonl", "viz", "--sn", sn, "--no-open", ...extra], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, NO_COLOR: "1", ZARN_NO_UPDATE_CHECK: "1", XDG_RUNTIME_DIR: runtimeDir },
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

// `hosts`: addresses besides 127.0.0.1 that the browser may reach (a test's own namespace addresses).
export async function launchBrowser(viewport = { width: 480, height: 360 }, hosts = []) {
  const profile = mkdtempSync(join(tmpdir(), "zarn-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport,
    args: [
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      `--host-resolver-rules=MAP * ~NOTFOUND, ${["127.0.0.1", ...hosts].map((h) => `EXCLUDE ${h}`).join(", ")}`,
      "--use-angle=swiftshader",
      "--enable-unsafe-swiftshader",
      "--ignore-gpu-blocklist",
    ],
  });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

const viewerFrame = (page) => page.frames().find((f) => f.url().includes("/viewer/index.html"));

// Opens the wrapper page and waits for the viewer inside it until `ready` holds there.
export async function openViewer(page, url, ready, arg) {
  await page.goto(url);
  await page.waitForFunction(() => !!document.querySelector("iframe"));
  let frame;
  for (let i = 0; i < 100 && !(frame = viewerFrame(page)); ++i) await page.waitForTimeout(50);
  assert.ok(frame, "the wrapper page embeds the viewer");
  await frame.waitForFunction(ready, arg, { timeout: 20000 });
  return frame;
}

// An element's pixels as PNG rows: at(x, y) gives [r, g, b].
export async function pixels(element) {
  const png = PNG.sync.read(await element.screenshot());
  const at = (x, y) => {
    const i = 4 * (Math.round(y) * png.width + Math.round(x));
    return [png.data[i], png.data[i + 1], png.data[i + 2]];
  };
  return { width: png.width, height: png.height, at };
}

export const isRed = ([r, g, b]) => r > 90 && r > 2 * g && r > 2 * b;
