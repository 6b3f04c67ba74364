// How well the viewer page keeps up with a live stream in headless Chromium with software WebGL: the page on
// an empty scene (the anchor: what the browser costs with nothing to draw), the same page repainted on every
// frame (the second anchor: what a painted frame costs the browser with nothing to draw), then `zarn viz
// --no-open` on a simulated ZH2 with fingertip tactile and on a simulated glove, each watched for the same time in
// the same browser. Run by page_bench.sh (the devices in network namespaces of their own, as a --sn connect scans).
//
// Per scene: the page's delay from its own status (median and 95th percentile, one sample per painted frame),
// painted frames a second, the stream's chunks applied a second (the hand's joint transforms, the glove's
// skeleton), the share of the wall time the page's main thread was busy, the CPU time of the browser's GPU
// process per painted frame (with software WebGL the frame's compositing and drawing are paid there) and the
// draw calls and triangles of the page's last painted WebGL frame, the page's JavaScript heap at the end, the idle share of the CPUs the run may use (in brackets the share their host
// took: steal), with the load average at the start and the end.
//
// The long run (ZARN_BENCH_SCENES=long, not among the default scenes; ZARN_BENCH_LONG_MINUTES minutes, 10 unless
// set): the tactile ZH2 page watched for that long, one line a minute with the page's memory, the delay's median
// and 95th percentile in that minute, painted frames a second, the joint transforms applied a second and the main
// thread's busy share. The page's memory is its JavaScript heap plus the embedder's heap plus the backing stores of
// its array buffers (Runtime.getHeapUsage): the meshes the page keeps live in those buffers, outside the heap.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";

import { launchBrowser, openViewer, privateRuntimeDir, startFixture, startZarnViz } from "./harness.mjs";

const zarn = process.env.ZARN_BINARY;
const seconds = Number(process.env.ZARN_BENCH_SECONDS || 30);
const only = process.env.ZARN_BENCH_SCENES ? process.env.ZARN_BENCH_SCENES.split(",") : null;
assert.ok(zarn, "ZARN_BINARY names the zarn binary");
assert.ok(process.env.ZARN_NETNS_HOST_IPS, "run by page_bench.sh");
// A file name: the main thread's CPU profile of each scene is written beside it (NAME.<scene>.cpuprofile) and
// its functions of most self time are printed. Profiling slows the page: figures of such a run are no figures.
const profile = process.env.ZARN_BENCH_PROFILE;
// A bundle of the page to serve in place of the one zarn embeds (built with web/viewer's esbuild from another
// checkout's src/), so that two versions of the page meet the same zarn in one run.
const bundle = process.env.ZARN_BENCH_PAGE ? readFileSync(process.env.ZARN_BENCH_PAGE, "utf8") : null;
// A file name: a browser trace of each scene (TRACE.<scene>.json, the compositor's and the GPU's categories) over
// the first seconds of the window, with the events of most time per thread printed. Tracing slows the page too.
// ZARN_BENCH_TRACE_CATEGORIES=a,b,... records those categories instead (e.g. disabled-by-default-viz.quads for the
// quads each composited frame draws).
const trace = process.env.ZARN_BENCH_TRACE;
const TRACE_MS = 5000;
const WARM_UP_MS = 3000;

const longMinutes = Number(process.env.ZARN_BENCH_LONG_MINUTES || 10);

const runtimeDir = privateRuntimeDir();

// `zarn viz` of the device SN, as a scene's server.
async function viz(sn) {
  const v = await startZarnViz(zarn, runtimeDir, sn);
  return { url: v.report.viewer.url, stop: v.stop };
}

// The empty page draws nothing after its first frame, so the browser paints nothing either: its figures are what
// the browser costs idle. The repainted anchor is the same page with its status line rewritten and its WebGL canvas
// cleared on every animation frame (no scene, no chart): what one painted frame costs the browser itself, the floor
// under any page whose pixels change every frame.
const emptyReady = () => window.zarnViewer && window.zarnViewer.state === "connected";
const scenes = [
  { name: "empty (anchor)", start: () => startFixture("empty"), ready: emptyReady, entity: null },
  { name: "empty, repainted", start: () => startFixture("empty"), ready: emptyReady, entity: null, repaint: true },
  {
    name: "ZH2 with tactile",
    start: () => viz("ZH2K0031"),
    ready: () => window.zarnViewer && window.zarnViewer.views.length === 7 && window.zarnViewer.messages > 50,
    entity: "viz/hand/transforms",
  },
  {
    name: "glove",
    start: () => viz("ZG1J0033"),
    ready: () => window.zarnViewer && window.zarnViewer.views.length > 0 && window.zarnViewer.messages > 50,
    entity: "/hand/skeleton", // under the glove's frame entity
  },
];

// Changes the empty page's pixels on every animation frame the way a live page does at the least: a new status
// text and a new clear colour of the canvas (the page's own WebGL context, the one its views draw with).
function repaintEveryFrame() {
  const status = document.getElementById("status");
  const canvas = document.getElementById("gl");
  const gl = canvas ? canvas.getContext("webgl2") ?? canvas.getContext("webgl") : null;
  let n = 0;
  const loop = () => {
    ++n;
    status.textContent = `connected · ${n} messages · delay ${n % 20} ms`;
    if (gl) {
      gl.disable(gl.SCISSOR_TEST);
      gl.clearColor(0.05, 0.06, 0.07 + (n % 2) * 0.01, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
    }
    requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
}

// Counts the page's animation frames and samples its delay on each.
function installSampler() {
  const b = { frames: 0, delays: [] };
  window.zarnBench = b;
  const loop = () => {
    ++b.frames;
    if (window.zarnViewer.delayMs !== null) b.delays.push(window.zarnViewer.delayMs);
    requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
}

function appliedOf(status, entity) {
  if (entity === null) return 0;
  return Object.entries(status.applied).filter(([e]) => e === entity || e.endsWith(entity)).reduce((n, [, v]) => n + v, 0);
}

async function sample(frame, cdp, entity) {
  const [page, metrics] = await Promise.all([
    frame.evaluate(() => ({
      frames: window.zarnBench.frames, delays: window.zarnBench.delays.length, messages: window.zarnViewer.messages,
      applied: window.zarnViewer.applied, connections: window.zarnViewer.connections, draws: window.zarnViewer.draws ?? null,
    })),
    cdp.send("Performance.getMetrics"),
  ]);
  const metric = (name) => metrics.metrics.find((m) => m.name === name).value;
  return {
    at: performance.now(), frames: page.frames, delays: page.delays, messages: page.messages, applied: appliedOf(page, entity), connections: page.connections, draws: page.draws,
    task: metric("TaskDuration"), heap: metric("JSHeapUsedSize"), gpu: gpuProcessCpuMs(), cpu: cpuTimes(),
  };
}

// The CPU time (ms) of the browser's GPU process, which composites every frame and, with software WebGL, runs the
// rasterizer's threads: found among this program's descendants.
function gpuProcessCpuMs() {
  const stat = (pid) => {
    const s = readFileSync(`/proc/${pid}/stat`, "utf8");
    return s.slice(s.lastIndexOf(")") + 2).split(" ");
  };
  const ours = (pid) => {
    for (let p = pid, i = 0; p > 1 && i < 6; ++i) {
      p = Number(stat(p)[1]);
      if (p === process.pid) return true;
    }
    return false;
  };
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=gpu-process") || !ours(pid)) continue;
      const f = stat(pid);
      return ((Number(f[11]) + Number(f[12])) * 1000) / 100; // utime + stime in clock ticks of 10 ms
    } catch {
      // gone in between
    }
  }
  return null;
}

// A scene's part of a file name: "empty", "empty-repainted", "zh2", "glove".
const fileTag = (scene) => scene.name.toLowerCase().replace(/ with .*| \(.*\)/, "").replace(/[^a-z0-9]+/g, "-");

// The CPUs this run may use (its affinity, e.g. taskset -c 10-13) and their time so far from /proc/stat: idle and
// stolen (by the machine's host) shares over a window tell a frame rate bound by the work on them from one bound
// by waiting (the rasterizer's threads handing work to each other).
function allowedCpus() {
  const list = readFileSync("/proc/self/status", "utf8").match(/^Cpus_allowed_list:\s*(\S+)/m)?.[1] ?? "";
  return new Set(list.split(",").filter(Boolean).flatMap((r) => {
    const [a, b = a] = r.split("-").map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  }));
}
const cpus = allowedCpus();
function cpuTimes() {
  const t = { total: 0, idle: 0, steal: 0 };
  for (const line of readFileSync("/proc/stat", "utf8").split("\n")) {
    const m = line.match(/^cpu(\d+) (.*)$/);
    if (!m || !cpus.has(Number(m[1]))) continue;
    const [user, nice, system, idle, iowait, irq, softirq, steal] = m[2].split(" ").map(Number);
    t.total += user + nice + system + idle + iowait + irq + softirq + steal;
    t.idle += idle + iowait;
    t.steal += steal;
  }
  return t;
}

const quantile = (sorted, q) => (sorted.length === 0 ? null : sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]);

async function measure(context, scene) {
  const served = await scene.start();
  const page = await context.newPage();
  if (bundle) await page.route("**/viewer/velna_viewer.js", (route) => route.fulfill({ contentType: "text/javascript", body: bundle }));
  try {
    const frame = await openViewer(page, served.url, scene.ready);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    if (scene.repaint) await frame.evaluate(repaintEveryFrame);
    await sleep(WARM_UP_MS);
    await frame.evaluate(installSampler);
    const load0 = loadavg()[0];
    if (profile) await cdp.send("Profiler.enable").then(() => cdp.send("Profiler.start"));
    const a = await sample(frame, cdp, scene.entity);
    if (trace) await traceScene(context, scene);
    await sleep(seconds * 1000 - (trace ? TRACE_MS : 0));
    const b = await sample(frame, cdp, scene.entity);
    if (profile) report(scene, (await cdp.send("Profiler.stop")).profile);
    const load1 = loadavg()[0];
    // A page that received nothing in the window shows the delay of its last message: no figure.
    const quiet = b.messages === a.messages;
    const delays = quiet ? [] : (await frame.evaluate((from) => window.zarnBench.delays.slice(from), a.delays)).sort((x, y) => x - y);
    const wall = (b.at - a.at) / 1000;
    return {
      scene: scene.name,
      seconds: wall,
      delayP50: quantile(delays, 0.5),
      delayP95: quantile(delays, 0.95),
      fps: (b.frames - a.frames) / wall,
      applied: scene.entity === null ? null : (b.applied - a.applied) / wall,
      busy: (b.task - a.task) / wall,
      gpuPerFrame: a.gpu === null || b.gpu === null || b.frames === a.frames ? null : (b.gpu - a.gpu) / (b.frames - a.frames),
      reconnects: b.connections - a.connections,
      heapMb: b.heap / 2 ** 20,
      draws: b.draws,
      idle: (b.cpu.idle - a.cpu.idle) / Math.max(1, b.cpu.total - a.cpu.total),
      steal: (b.cpu.steal - a.cpu.steal) / Math.max(1, b.cpu.total - a.cpu.total),
      load: [load0, load1],
    };
  } finally {
    await page.close();
    await served.stop();
  }
}

// Records the browser's trace (every process: the GPU process's compositing and swaps, the page's raster and
// layers) for TRACE_MS, writes it and prints per thread the events of most time.
async function traceScene(context, scene) {
  const cdp = await context.browser().newBrowserCDPSession();
  const categories = (process.env.ZARN_BENCH_TRACE_CATEGORIES ?? "cc,viz,gpu,blink,benchmark,toplevel,disabled-by-default-devtools.timeline").split(",");
  await cdp.send("Tracing.start", { transferMode: "ReturnAsStream", traceConfig: { includedCategories: categories, excludedCategories: ["*"] } });
  await sleep(TRACE_MS);
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.end");
  const { stream } = await done;
  let text = "";
  for (;;) {
    const chunk = await cdp.send("IO.read", { handle: stream });
    text += chunk.base64Encoded ? Buffer.from(chunk.data, "base64").toString() : chunk.data;
    if (chunk.eof) break;
  }
  await cdp.send("IO.close", { handle: stream });
  const file = `${trace}.${fileTag(scene)}.json`;
  writeFileSync(file, text);
  const events = JSON.parse(text).traceEvents ?? JSON.parse(text);
  const names = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
  for (const e of events) if (e.ph === "M" && e.name === "process_name") names.set(`${e.pid}`, e.args.name);
  // Time per thread and event name: complete events, and begin/end pairs matched on a stack per thread.
  const totals = new Map();
  const stacks = new Map();
  const add = (e, dur) => {
    const key = `${names.get(`${e.pid}`) ?? e.pid}/${names.get(`${e.pid}:${e.tid}`) ?? e.tid}`;
    let m = totals.get(key);
    if (!m) totals.set(key, (m = new Map()));
    const t = m.get(e.name) ?? { ms: 0, n: 0 };
    t.ms += dur / 1000;
    ++t.n;
    m.set(e.name, t);
  };
  for (const e of events) {
    if (e.ph === "X") add(e, e.dur ?? 0);
    else if (e.ph === "B" || e.ph === "E") {
      const k = `${e.pid}:${e.tid}`;
      if (!stacks.has(k)) stacks.set(k, []);
      if (e.ph === "B") stacks.get(k).push(e);
      else {
        const b = stacks.get(k).pop();
        if (b) add(b, e.ts - b.ts);
      }
    }
  }
  console.log(`${scene.name}: ${file}, per thread the events of most time in ${TRACE_MS / 1000} s (ms, count):`);
  for (const [thread, m] of [...totals].sort()) {
    const top = [...m].sort((x, y) => y[1].ms - x[1].ms).slice(0, 8);
    if (top.length === 0 || top[0][1].ms < 50) continue;
    console.log(`  ${thread}: ${top.map(([n, t]) => `${n} ${t.ms.toFixed(0)} (${t.n})`).join(", ")}`);
  }
  await cdp.detach();
}

function report(scene, p) {
  const file = `${profile}.${fileTag(scene)}.cpuprofile`;
  writeFileSync(file, JSON.stringify(p));
  const hits = new Map(p.nodes.map((n) => [n.id, 0]));
  for (const id of p.samples) hits.set(id, hits.get(id) + 1);
  const self = new Map();
  for (const n of p.nodes) {
    const f = n.callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + hits.get(n.id));
  }
  const total = p.samples.length;
  console.log(`${scene.name}: ${file}, most self time of ${total} samples:`);
  for (const [k, n] of [...self].sort((x, y) => y[1] - x[1]).slice(0, 25)) console.log(`  ${((100 * n) / total).toFixed(1).padStart(5)}%  ${k}`);
}

const ms = (v) => (v === null ? "-" : `${v.toFixed(0)} ms`);
const cell = (s, w) => String(s).padStart(w);
// Draw calls and triangles of the page's last painted WebGL frame.
const draws = (d) => (d ? `${d.calls}/${(d.triangles / 1000).toFixed(0)}k` : "-");
const mb = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MB`;

// The page's memory as the isolate counts it: the JavaScript heap, the embedder's heap and the array buffers.
async function pageMemory(cdp) {
  const u = await cdp.send("Runtime.getHeapUsage");
  return { total: u.usedSize + (u.embedderHeapUsedSize ?? 0) + (u.backingStorageSize ?? 0), heap: u.usedSize, buffers: u.backingStorageSize ?? 0 };
}

async function longRun(context) {
  const scene = scenes.find((x) => x.name === "ZH2 with tactile");
  const served = await scene.start();
  const page = await context.newPage();
  if (bundle) await page.route("**/viewer/velna_viewer.js", (route) => route.fulfill({ contentType: "text/javascript", body: bundle }));
  const rows = [];
  try {
    const frame = await openViewer(page, served.url, scene.ready);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    await sleep(WARM_UP_MS);
    await frame.evaluate(installSampler);
    console.log(`long run${bundle ? ` (${process.env.ZARN_BENCH_PAGE})` : ""}: ${scene.name}, ${longMinutes} min after ${WARM_UP_MS / 1000} s of warm-up, one line a minute`);
    console.log(`${"minute".padEnd(8)}${cell("memory", 9)}${cell("JS heap", 9)}${cell("buffers", 9)}${cell("delay p50", 11)}${cell("delay p95", 11)}${cell("frames/s", 10)}${cell("chunks/s", 10)}${cell("busy", 7)}`);
    const start = performance.now();
    let a = await sample(frame, cdp, scene.entity);
    for (let minute = 1; minute <= longMinutes; ++minute) {
      await sleep(Math.max(0, start + minute * 60000 - performance.now()));
      const b = await sample(frame, cdp, scene.entity);
      const memory = await pageMemory(cdp);
      const delays = (await frame.evaluate(([from, to]) => window.zarnBench.delays.slice(from, to), [a.delays, b.delays])).sort((x, y) => x - y);
      const wall = (b.at - a.at) / 1000;
      const r = {
        minute, memory, p50: quantile(delays, 0.5), p95: quantile(delays, 0.95), fps: (b.frames - a.frames) / wall,
        applied: (b.applied - a.applied) / wall, busy: (b.task - a.task) / wall, reconnects: b.connections - a.connections,
      };
      rows.push(r);
      console.log(
        `${String(minute).padEnd(8)}${cell(mb(memory.total), 9)}${cell(mb(memory.heap), 9)}${cell(mb(memory.buffers), 9)}${cell(ms(r.p50), 11)}${cell(ms(r.p95), 11)}` +
          `${cell(r.fps.toFixed(1), 10)}${cell(r.applied.toFixed(1), 10)}${cell(`${(100 * r.busy).toFixed(0)}%`, 7)}${r.reconnects ? `  (${r.reconnects} reconnects)` : ""}`,
      );
      a = b;
    }
  } finally {
    await page.close();
    await served.stop();
  }
  if (rows.length > 0) {
    const most = (f) => Math.max(...rows.map(f));
    console.log(`long run: memory at most ${mb(most((r) => r.memory.total))}, delay p95 at most ${ms(most((r) => r.p95 ?? Infinity))}, ` +
      `joint transforms at least ${Math.min(...rows.map((r) => r.applied)).toFixed(1)} a second`);
  }
}

const { context, close } = await launchBrowser({ width: 1280, height: 800 }, process.env.ZARN_NETNS_HOST_IPS.split(" "));
const results = [];
try {
  for (const scene of scenes) {
    if (only && !only.some((o) => scene.name.toLowerCase().startsWith(o.toLowerCase()))) continue;
    results.push(await measure(context, scene));
  }
  if (only?.includes("long")) await longRun(context);
} finally {
  await close();
}

if (results.length > 0) {
  console.log(`viewer page${bundle ? ` (${process.env.ZARN_BENCH_PAGE})` : ""}, ${seconds} s per scene after ${WARM_UP_MS / 1000} s of warm-up, headless Chromium with software WebGL, 1280x800`);
  console.log(`${"scene".padEnd(18)}${cell("delay p50", 11)}${cell("delay p95", 11)}${cell("frames/s", 10)}${cell("chunks/s", 10)}${cell("busy", 7)}${cell("GPU/frame", 11)}${cell("draws", 12)}${cell("JS heap", 9)}${cell("CPUs idle", 11)}${cell("load avg", 13)}`);
  for (const r of results) {
    console.log(
      `${r.scene.padEnd(18)}${cell(ms(r.delayP50), 11)}${cell(ms(r.delayP95), 11)}${cell(r.fps.toFixed(1), 10)}` +
        `${cell(r.applied === null ? "-" : r.applied.toFixed(1), 10)}${cell(`${(100 * r.busy).toFixed(0)}%`, 7)}${cell(ms(r.gpuPerFrame), 11)}${cell(draws(r.draws), 12)}${cell(`${r.heapMb.toFixed(0)} MB`, 9)}` +
        `${cell(`${(100 * r.idle).toFixed(0)}% (${(100 * r.steal).toFixed(0)}%)`, 11)}` +
        `${cell(`${r.load[0].toFixed(1)}-${r.load[1].toFixed(1)}`, 13)}${r.reconnects ? `  (${r.reconnects} reconnects)` : ""}`,
    );
  }
}
