// The viewer page: reads the live stream(s) named by `url=` in the page's query, keeps the scene,
// follows the newest time and draws every entity in one 3D view with an orbit camera.

import { AmbientLight, Box3, Color, DirectionalLight, Group, PerspectiveCamera, Scene, Vector3, WebGLRenderer } from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";

import { connect } from "./connection.js";
import { disposeEntity, drawEntity, placeEntity, type Drawn } from "./draw.js";
import type { Message } from "./format.js";
import { EntityStore, type Cursor } from "./store.js";
import { SceneTransforms, viewCoordinatesBasis } from "./transforms.js";

// What tests and curious users can read (window.zarnViewer); the page never changes it from outside.
export interface ViewerStatus {
  state: string;
  webgl: boolean;
  webglError: string | null;
  messages: number;
  received: Record<string, number>;
  applied: Record<string, number>;
  newestTime: string | null; // ns on the followed timeline, as decimal text
  timeline: string | null;
  delayMs: number | null; // from the log call to the page
  connections: number;
}

const status: ViewerStatus = {
  state: "starting", webgl: false, webglError: null, messages: 0, received: {}, applied: {}, newestTime: null, timeline: null,
  delayMs: null, connections: 0,
};
Object.defineProperty(window, "zarnViewer", { value: status, writable: false });

const params = new URLSearchParams(location.search);
if (params.get("theme") === "dark" || !params.has("theme")) document.body.classList.add("dark");
const urls = params.getAll("url");

const store = new EntityStore();
const statusLine = document.getElementById("status")!;

function showStatus(): void {
  const t = status.newestTime !== null ? ` · ${status.timeline} ${(Number(BigInt(status.newestTime)) / 1e9).toFixed(3)} s` : "";
  const d = status.delayMs !== null ? ` · delay ${status.delayMs.toFixed(0)} ms` : "";
  const gl = status.webgl ? "" : ` · WebGL unavailable${status.webglError ? ": " + status.webglError : ""}`;
  statusLine.textContent = `${status.state} · ${status.messages} messages${t}${d}${gl}`;
}

function onMessage(m: Message): void {
  ++status.messages;
  if (m.entity !== undefined) status.received[m.entity] = (status.received[m.entity] ?? 0) + 1;
  if (m.sentUs > 0) status.delayMs = Date.now() - m.sentUs / 1000;
  if (store.apply(m) && m.entity !== undefined) status.applied[m.entity] = (status.applied[m.entity] ?? 0) + 1;
}

if (urls.length === 0) status.state = "no stream given (url=)";
for (const url of urls) {
  connect(url, {
    onConnect: () => {
      // The server replays its history: start from nothing.
      ++status.connections;
      store.clear();
      status.received = {};
      status.applied = {};
      framed = false;
    },
    onMessage,
    onState: (s) => {
      status.state = s;
      showStatus();
    },
  });
}

// Drawing.
let renderer: WebGLRenderer | null = null;
try {
  renderer = new WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  status.webgl = true;
} catch (e) {
  status.webglError = e instanceof Error ? e.message : String(e);
}

const scene = new Scene();
scene.background = new Color(0x0d1011);
scene.add(new AmbientLight(0xffffff, 1.2));
const sun = new DirectionalLight(0xffffff, 1.5);
sun.position.set(1, 2, 3);
scene.add(sun);
// The data's axes (view coordinates) into three's: Y up, right-handed.
const root = new Group();
root.matrixAutoUpdate = false;
scene.add(root);
const camera = new PerspectiveCamera(50, 1, 0.001, 1000);
camera.position.set(0.4, 0.3, 0.4);

const drawn = new Map<string, { drawn: Drawn; signature: string }>();
const transforms = new SceneTransforms(store, null);
let framed = false;
let seenVersion = -1;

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
    let d = drawn.get(entity);
    if (!d || d.signature !== sig) {
      if (d) {
        root.remove(d.drawn.object);
        disposeEntity(d.drawn.object);
      }
      d = { drawn: drawEntity((name) => store.component(entity, name, cursor)), signature: sig };
      drawn.set(entity, d);
      root.add(d.drawn.object);
    }
    placeEntity(d.drawn.object, transforms.dataWorld(entity));
  }
  for (const [entity, d] of drawn) {
    if (!store.entities.has(entity)) {
      root.remove(d.drawn.object);
      disposeEntity(d.drawn.object);
      drawn.delete(entity);
    }
  }
  // The first view coordinates at a root entity set the up axis and handedness.
  for (const entity of store.entities.keys()) {
    const xyz = store.component(entity, "ViewCoordinates.xyz", cursor)?.values;
    const basis = xyz ? viewCoordinatesBasis(xyz as Uint8Array) : null;
    if (basis) {
      root.matrix.copy(basis);
      root.matrixWorldNeedsUpdate = true;
      break;
    }
  }
}

function frameAll(controls: OrbitControls): void {
  scene.updateMatrixWorld(true);
  const box = new Box3();
  for (const { drawn: d } of drawn.values()) {
    if (!d.bounds.isEmpty()) box.union(d.bounds.clone().applyMatrix4(d.object.matrixWorld));
  }
  if (box.isEmpty()) return;
  const center = box.getCenter(new Vector3());
  const size = Math.max(box.getSize(new Vector3()).length(), 1e-3);
  camera.position.copy(center).add(new Vector3(0.6, 0.5, 0.8).multiplyScalar(size));
  camera.near = size / 1000;
  camera.far = size * 100;
  camera.updateProjectionMatrix();
  controls.target.copy(center);
  controls.update();
  framed = true;
}

if (renderer) {
  const r = renderer;
  document.getElementById("view")!.appendChild(r.domElement);
  const controls = new OrbitControls(camera, r.domElement);
  const resize = () => {
    const w = window.innerWidth;
    const h = window.innerHeight;
    r.setPixelRatio(window.devicePixelRatio || 1);
    r.setSize(w, h);
    camera.aspect = w / Math.max(h, 1);
    camera.updateProjectionMatrix();
  };
  window.addEventListener("resize", resize);
  resize();
  let lastCursor = "";
  const tick = () => {
    const cursor = store.newestCursor();
    const key = cursor ? `${cursor.timeline}:${cursor.ns}` : "";
    if (store.version !== seenVersion || key !== lastCursor) {
      seenVersion = store.version;
      lastCursor = key;
      status.timeline = cursor?.timeline ?? null;
      status.newestTime = cursor ? cursor.ns.toString() : null;
      updateScene(cursor);
      if (!framed) frameAll(controls);
      showStatus();
    }
    controls.update();
    r.render(scene, camera);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
} else {
  showStatus();
}
