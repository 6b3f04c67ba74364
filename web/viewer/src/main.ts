// The viewer page: reads the live stream(s) named by `url=` in the page's query, keeps the scene
// and the layout, moves the time cursor (following live data unless the user stops it) and draws
// every view of the active layout; before any layout arrives, one 3D view of everything.

import { AmbientLight, DirectionalLight, Group, Scene, WebGLRenderer } from "three";

import { Boxes } from "./boxes.js";
import { connect } from "./connection.js";
import { drawEntity, placeEntity, type Drawn } from "./draw.js";
import { softwareRasterizer } from "./gpu.js";
import type { Message } from "./format.js";
import { MergedAssets } from "./merged.js";
import { defaultLayout, LayoutStore, type Layout } from "./layout.js";
import { BlueprintPanel, SelectionPanel, setText, TimePanel, type PanelHost } from "./panels.js";
import { EntityStore, type Cursor } from "./store.js";
import { SceneTransforms } from "./transforms.js";
import { buildLayout, type Frame, type PageView } from "./views.js";

// What tests and curious users can read (window.zarnViewer); the page never changes it from outside.
export interface ViewerStatus {
  state: string;
  webgl: boolean;
  webglError: string | null;
  antialias: boolean; // multisampled edges (off on a software rasterizer)
  messages: number;
  received: Record<string, number>;
  applied: Record<string, number>;
  newestTime: string | null; // the time cursor in ns, as decimal text (the newest time while following)
  timeline: string | null;
  delayMs: number | null; // from the log call to the page
  connections: number;
  layout: string | null; // the active layout's id
  readonly views: Record<string, unknown>[]; // per view: entity, name, class, origin, box and what it draws (read when asked)
  panels: Record<string, string>; // panel states
  selected: string | null;
  following: boolean;
  draws: { calls: number; triangles: number } | null; // of the last painted frame of the WebGL canvas
}

const status: ViewerStatus = {
  state: "starting", webgl: false, webglError: null, antialias: false, messages: 0, received: {}, applied: {}, newestTime: null, timeline: null,
  delayMs: null, connections: 0, layout: null, views: [], panels: {}, selected: null, following: true, draws: null,
};
// Worked out when read: the boxes are read from the layout, which the page does not do every frame.
Object.defineProperty(status, "views", { get: () => viewStatus(), enumerable: true });
Object.defineProperty(window, "zarnViewer", { value: status, writable: false });

const params = new URLSearchParams(location.search);
const dark = params.get("theme") === "dark" || !params.has("theme");
if (dark) document.body.classList.add("dark");
const urls = params.getAll("url");

const store = new EntityStore();
const layouts = new LayoutStore();
const statusLine = document.getElementById("status")!;

function showStatus(): void {
  const t = status.newestTime !== null ? ` · ${status.timeline} ${(Number(BigInt(status.newestTime)) / 1e9).toFixed(3)} s` : "";
  const d = status.delayMs !== null ? ` · delay ${status.delayMs.toFixed(0)} ms` : "";
  const gl = status.webgl ? "" : ` · WebGL unavailable${status.webglError ? ": " + status.webglError : ""}`;
  setText(statusLine, `${status.state} · ${status.messages} messages${t}${d}${gl}`);
}

function onMessage(m: Message): void {
  ++status.messages;
  if (m.entity !== undefined) status.received[m.entity] = (status.received[m.entity] ?? 0) + 1;
  if (m.sentUs > 0) status.delayMs = Date.now() - m.sentUs / 1000;
  if (store.apply(m) && m.entity !== undefined) status.applied[m.entity] = (status.applied[m.entity] ?? 0) + 1;
  const next = layouts.apply(m);
  if (next) showLayout(next);
}

if (urls.length === 0) status.state = "no stream given (url=)";
for (const url of urls) {
  connect(url, {
    onConnect: () => {
      // The server replays its history: start from nothing.
      ++status.connections;
      store.clear();
      layouts.clear();
      status.received = {};
      status.applied = {};
      showLayout(defaultLayout());
    },
    onMessage,
    onState: (s) => {
      status.state = s;
      showStatus();
    },
  });
}

// Drawing: one canvas under every view; each 3D or 2D view draws into its own box of it.
let renderer: WebGLRenderer | null = null;
try {
  const antialias = !softwareRasterizer();
  // The canvas keeps its pixels between frames: a view whose contents stand still is not drawn again.
  renderer = new WebGLRenderer({ antialias, preserveDrawingBuffer: true });
  status.antialias = antialias;
  renderer.setScissorTest(true);
  renderer.autoClear = true;
  renderer.info.autoReset = false; // counted over every view of a frame
  status.webgl = true;
} catch (e) {
  status.webglError = e instanceof Error ? e.message : String(e);
}

const viewportEl = document.getElementById("viewport")!;
const viewsEl = document.getElementById("views")!;
const boxes = new Boxes(() => (forceRedraw = true));
const scene = new Scene();
scene.add(new AmbientLight(0xffffff, 1.2));
const sun = new DirectionalLight(0xffffff, 1.5);
sun.position.set(1, 2, 3);
scene.add(sun);
// Each view sets this group's matrix: from the world into its origin's space, then its axes.
const root = new Group();
root.matrixAutoUpdate = false;
scene.add(root);

const drawn = new Map<string, { drawn: Drawn; signature: string }>();
const merged = new MergedAssets(root);
const transforms = new SceneTransforms(store, null);

// The components an entity shows at the cursor; an unchanged set keeps its objects.
function signature(entity: string, cursor: Cursor | null): string {
  const names = store.componentNames(entity).filter((n) => !n.startsWith("Transform3D.") && n !== "CoordinateFrame.frame");
  return names.map((n) => idOf(store.component(entity, n, cursor))).join(",");
}
const ids = new WeakMap<object, number>();
let nextId = 1;
function idOf(o: object | undefined): number {
  if (!o) return 0;
  let id = ids.get(o);
  if (id === undefined) ids.set(o, (id = nextId++));
  return id;
}

function updateScene(cursor: Cursor | null): void {
  transforms.at(cursor);
  for (const entity of store.entities.keys()) {
    const sig = signature(entity, cursor);
    const get = (name: string) => store.component(entity, name, cursor);
    let d = drawn.get(entity);
    if (!d) {
      d = { drawn: drawEntity(get), signature: sig };
      d.drawn.object.userData.entity = entity;
      drawn.set(entity, d);
      root.add(d.drawn.object);
    } else if (d.signature !== sig) {
      d.drawn.update(get);
      d.signature = sig;
    }
    placeEntity(d.drawn.object, transforms.dataWorld(entity));
  }
  for (const [entity, d] of drawn) {
    if (!store.entities.has(entity)) {
      root.remove(d.drawn.object);
      d.drawn.dispose();
      drawn.delete(entity);
    }
  }
  merged.update(drawn);
}

// The time cursor: the chosen timeline (the user's, else the time panel's, else the first one
// seen) at its newest time while following, else where following stopped.
let layout: Layout = defaultLayout();
let views: PageView[] = [];
let chosenTimeline: string | null = null;
let following = true;
let heldCursor: Cursor | null = null;
let selected: string | null = null;
const userVisibility = new Map<string, Map<string, boolean>>(); // by view, then entity

function timeline(): string | null {
  if (chosenTimeline !== null && store.timelines.has(chosenTimeline)) return chosenTimeline;
  const fromLayout = layout.panels.time?.timeline;
  if (fromLayout !== undefined && store.timelines.has(fromLayout)) return fromLayout;
  return store.newestCursor()?.timeline ?? null;
}

function cursor(): Cursor | null {
  const t = timeline();
  if (t === null) return null;
  if (!following && heldCursor && heldCursor.timeline === t) return heldCursor;
  return store.newestOn(t);
}

function hiddenIn(view: string): Map<string, boolean> {
  let m = userVisibility.get(view);
  if (!m) userVisibility.set(view, (m = new Map()));
  return m;
}

const host: PanelHost = {
  store,
  layout: () => layout,
  cursor,
  hidden: hiddenIn,
  redraw: () => (forceRedraw = true),
  select: (entity) => {
    selected = entity;
    status.selected = entity;
  },
  selected: () => selected,
  timelines: () => [...store.timelines.keys()].filter((t) => t !== ""),
  timeline,
  setTimeline: (t) => {
    chosenTimeline = t;
    heldCursor = null;
    forceRedraw = true;
  },
  following: () => following,
  setFollowing: (on) => {
    following = on;
    status.following = on;
    heldCursor = on ? null : cursor();
    if (heldCursor) status.newestTime = heldCursor.ns.toString();
    forceRedraw = true;
  },
};
const blueprint = new BlueprintPanel(document.getElementById("blueprint")!, host);
const selection = new SelectionPanel(document.getElementById("selection")!, host);
const timePanel = new TimePanel(document.getElementById("time")!, host);

let forceRedraw = true;

function showLayout(next: Layout): void {
  for (const v of views) v.dispose();
  viewsEl.replaceChildren();
  layout = next;
  userVisibility.clear();
  views = buildLayout(layout, viewsEl);
  boxes.watch([viewportEl, ...views.map((v) => v.element)]);
  for (const v of views) {
    if (!v.pick) continue;
    // A click (not a drag) picks the entity under the pointer.
    let down: [number, number] | null = null;
    v.element.addEventListener("pointerdown", (e) => (down = [e.clientX, e.clientY]));
    v.element.addEventListener("pointerup", (e) => {
      if (!down || Math.hypot(e.clientX - down[0], e.clientY - down[1]) > 4) return;
      const box = boxes.of(v.element);
      const entity = v.pick!(frame(false), e.clientX - box.left, e.clientY - box.top);
      if (entity !== null) host.select(entity);
    });
  }
  const panels = layout.panels;
  blueprint.reset(panels.blueprint?.state ?? "hidden");
  selection.reset(panels.selection?.state ?? "hidden");
  timePanel.reset(panels.time?.state ?? "hidden");
  status.layout = layout.id === "" ? null : layout.id;
  status.panels = { blueprint: panels.blueprint?.state ?? "hidden", selection: panels.selection?.state ?? "hidden", time: panels.time?.state ?? "hidden" };
  forceRedraw = true;
}

function frame(changed: boolean, force = false): Frame {
  return {
    store, transforms, cursor: cursor(), dark, changed, force, drawn, root, merged, scene, renderer, canvas: viewportEl, boxes, hidden: new Map(),
  };
}

function viewStatus(): Record<string, unknown>[] {
  return views.map((v) => {
    const b = v.element.getBoundingClientRect();
    return {
      entity: v.def.entity, name: v.def.name, viewClass: v.def.viewClass, origin: v.def.origin,
      box: { x: b.left, y: b.top, width: b.width, height: b.height }, ...v.status(),
    };
  });
}

showLayout(defaultLayout());

if (renderer) {
  const r = renderer;
  r.domElement.id = "gl";
  viewportEl.insertBefore(r.domElement, viewsEl);
  const resize = () => {
    const b = viewportEl.getBoundingClientRect();
    r.setPixelRatio(window.devicePixelRatio || 1);
    r.setSize(Math.max(1, b.width), Math.max(1, b.height));
    forceRedraw = true;
  };
  new ResizeObserver(resize).observe(viewportEl);
  resize();
}

let seenVersion = -1;
let lastCursor = "";
const tick = () => {
  const c = cursor();
  const key = c ? `${c.timeline}:${c.ns}` : "";
  const changed = store.version !== seenVersion || key !== lastCursor || forceRedraw;
  if (changed) {
    seenVersion = store.version;
    lastCursor = key;
    status.timeline = c?.timeline ?? null;
    status.newestTime = c ? c.ns.toString() : null;
    updateScene(c);
    showStatus();
  }
  const f = frame(changed, forceRedraw);
  forceRedraw = false;
  const painted = renderer?.info.render.frame ?? 0;
  if (renderer) {
    renderer.setScissorTest(true);
    renderer.info.reset();
  }
  for (const v of views) {
    f.hidden = hiddenIn(v.def.entity);
    v.render(f);
  }
  if (renderer && renderer.info.render.frame !== painted) {
    status.draws = { calls: renderer.info.render.calls, triangles: renderer.info.render.triangles };
  }
  blueprint.update();
  selection.update(store.version);
  timePanel.update();
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
if (!renderer) showStatus();
