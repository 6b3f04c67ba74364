// The layout on the page: containers become nested boxes (rows, columns, grids, tabs) sized by
// their shares, and every view gets a box of its own. 3D views draw the shared scene into their
// box of the one WebGL canvas; 2D views draw images in fixed bounds; time series views draw a
// chart on a canvas of their own. The WebGL canvas keeps its pixels from one frame to the next, so
// a view paints again only when what it shows changed: its box, its camera, or an entity it shows
// (its drawing, or where it sits in the view's space).

import {
  Box3, Color, GridHelper, Group, Matrix4, OrthographicCamera, PerspectiveCamera, Raycaster, Scene, Vector2, Vector3,
  type Object3D, type WebGLRenderer,
} from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";

import type { Boxes } from "./boxes.js";
import { chartData, drawChart, type ChartData, type PlotRect } from "./chart.js";
import { drawImage2D, type Drawn } from "./draw.js";
import { inContents, runsVisualizer, visibleByLayout, type ContainerDef, type Layout, type ViewDef } from "./layout.js";
import type { MergedAssets } from "./merged.js";
import type { Cursor, EntityStore } from "./store.js";
import { ancestors, type SceneTransforms, viewCoordinatesBasis } from "./transforms.js";

// What every view reads while it draws.
export interface Frame {
  store: EntityStore;
  transforms: SceneTransforms;
  cursor: Cursor | null;
  dark: boolean;
  changed: boolean; // the store or the cursor moved since the last frame
  force: boolean; // every view paints again: the canvas, the layout or a visibility choice changed
  drawn: Map<string, { drawn: Drawn }>; // the shared 3D scene's objects, by entity
  root: Group; // their parent in the shared scene
  merged: MergedAssets; // the entities' opaque asset copies in one mesh
  scene: Scene;
  renderer: WebGLRenderer | null;
  canvas: HTMLElement; // the box the WebGL canvas fills
  boxes: Boxes; // the page's boxes as last laid out
  hidden: Map<string, boolean>; // the user's visibility choices in this view, by entity
}

export interface PageView {
  readonly def: ViewDef;
  readonly element: HTMLElement;
  // Paints the view when its pixels are out of date; a page whose data stands still paints nothing.
  render(f: Frame): void;
  // The entity under a click at (x, y) in the view's box, if any.
  pick?(f: Frame, x: number, y: number): string | null;
  status(): Record<string, unknown>;
  dispose(): void;
}

const DARK_BACKGROUND = new Color(0x0d1011);
const BRIGHT_BACKGROUND = new Color(0xe8ecee);

function background(def: ViewDef, dark: boolean): Color {
  const b = def.background;
  if (b?.kind === 3 && b.color) return new Color(b.color[0] / 255, b.color[1] / 255, b.color[2] / 255);
  if (b?.kind === 2) return BRIGHT_BACKGROUND;
  if (b?.kind === 1) return DARK_BACKGROUND;
  return dark ? DARK_BACKGROUND : BRIGHT_BACKGROUND;
}

// The view's axes: the view coordinates at its origin or the nearest entity above it; for the
// view of everything, the first root entity that has them.
function originBasis(f: Frame, origin: string): Matrix4 {
  const candidates = origin === "" ? [...f.store.entities.keys()].filter((e) => !e.includes("/")) : ancestors(origin).reverse();
  for (const e of candidates) {
    const xyz = f.store.component(e, "ViewCoordinates.xyz", f.cursor)?.values;
    const basis = xyz ? viewCoordinatesBasis(xyz as Uint8Array) : null;
    if (basis) return basis;
  }
  return new Matrix4();
}

interface Viewport {
  x: number;
  y: number;
  w: number;
  h: number;
}

// Viewport pixels of an element inside the canvas box (origin bottom left, as WebGL counts).
function viewport(el: HTMLElement, f: Frame): Viewport | null {
  const a = f.boxes.of(el);
  const c = f.boxes.of(f.canvas);
  const w = Math.round(a.width);
  const h = Math.round(a.height);
  if (w <= 0 || h <= 0 || !a.shown) return null;
  return { x: Math.round(a.left - c.left), y: Math.round(c.bottom - a.bottom), w, h };
}

// An entity whose placement in a view's space moved by no more than this has not moved: the view's
// space and the entity's world matrix each round off, so their product differs a little every frame.
const PLACEMENT_TOLERANCE = 1e-9;

interface Shown {
  revision: number;
  placement: number[]; // the view's space from the entity's, column-major
}

// What a view on the shared canvas last painted: its box, and the entities it showed with their
// drawing's revision and their placement.
class Drawing {
  private box = "";
  private shown = new Map<string, Shown>();

  boxMoved(vp: Viewport): boolean {
    return this.box !== `${vp.x},${vp.y},${vp.w},${vp.h}`;
  }

  // Whether the entities now shown differ from those painted: one came, went, was drawn anew or moved.
  differs(now: Map<string, Shown>): boolean {
    if (now.size !== this.shown.size) return true;
    for (const [entity, n] of now) {
      const was = this.shown.get(entity);
      if (!was || was.revision !== n.revision) return true;
      for (let i = 0; i < 16; ++i) if (Math.abs(was.placement[i] - n.placement[i]) > PLACEMENT_TOLERANCE) return true;
    }
    return false;
  }

  painted(vp: Viewport, shown: Map<string, Shown>): void {
    this.box = `${vp.x},${vp.y},${vp.w},${vp.h}`;
    this.shown = shown;
  }
}

function viewElement(def: ViewDef): HTMLElement {
  const el = document.createElement("div");
  el.className = "view";
  el.dataset.view = def.entity;
  el.dataset.name = def.name;
  el.dataset.class = def.viewClass;
  if (def.name !== "") {
    const title = document.createElement("div");
    title.className = "view-title";
    title.textContent = def.name;
    el.appendChild(title);
  }
  return el;
}

const v3 = (a: [number, number, number]) => new Vector3(a[0], a[1], a[2]);

class View3D implements PageView {
  readonly element: HTMLElement;
  private readonly camera = new PerspectiveCamera(50, 1, 0.001, 1000);
  private controls: OrbitControls;
  private readonly grid = new GridHelper(1, 20, 0x3a4448, 0x252d30);
  private basisKey = "";
  private basis = new Matrix4();
  private framed = false;
  private visibleEntities: string[] = [];
  private readonly drawing = new Drawing();
  private moved = false; // the camera, by the pointer or its spin
  private shown = new Map<string, Shown>(); // what the view shows, as last worked out

  constructor(readonly def: ViewDef) {
    this.element = viewElement(def);
    this.camera.position.set(0.4, 0.3, 0.4);
    this.controls = this.orbit();
  }

  private orbit(): OrbitControls {
    const c = new OrbitControls(this.camera, this.element);
    c.addEventListener("change", () => (this.moved = true));
    return c;
  }

  // Puts the eye of the layout (given in the origin's space) into three's space.
  private placeCamera(f: Frame): void {
    const eye = this.def.eye;
    if (eye) {
      const position = v3(eye.position).applyMatrix4(this.basis);
      const target = v3(eye.target).applyMatrix4(this.basis);
      const up = v3(eye.up).transformDirection(this.basis);
      this.camera.position.copy(position);
      this.camera.up.copy(up.lengthSq() > 0 ? up : new Vector3(0, 1, 0));
      const distance = Math.max(position.distanceTo(target), 1e-4);
      this.camera.near = distance / 100;
      this.camera.far = distance * 1000;
      this.camera.updateProjectionMatrix();
      this.controls.dispose();
      this.controls = this.orbit();
      this.controls.target.copy(target);
      this.controls.autoRotate = (eye.spinSpeed ?? 0) !== 0;
      this.controls.autoRotateSpeed = eye.spinSpeed ?? 0;
      this.controls.update();
      this.framed = true;
      this.scaleGrid(distance);
      return;
    }
    // No eye: frame what the view holds once it holds something.
    const box = new Box3();
    for (const [entity, d] of f.drawn) {
      if (!this.shows(f, entity) || d.drawn.bounds.isEmpty()) continue;
      box.union(d.drawn.bounds.clone().applyMatrix4(d.drawn.object.matrixWorld));
    }
    if (box.isEmpty()) return;
    const center = box.getCenter(new Vector3());
    const size = Math.max(box.getSize(new Vector3()).length(), 1e-3);
    this.camera.position.copy(center).add(new Vector3(0.6, 0.5, 0.8).multiplyScalar(size));
    this.camera.near = size / 1000;
    this.camera.far = size * 100;
    this.camera.updateProjectionMatrix();
    this.controls.target.copy(center);
    this.controls.update();
    this.framed = true;
    this.scaleGrid(size);
  }

  private scaleGrid(distance: number): void {
    this.grid.scale.setScalar(Math.pow(10, Math.ceil(Math.log10(distance * 4))));
  }

  private shows(f: Frame, entity: string): boolean {
    return inContents(this.def, entity) && visibleByLayout(this.def, entity, f.hidden);
  }

  // Sets what the shared scene shows for this view: its entities, their visualizers, its axes, and
  // with `merge` the merged asset copies in place of the entities' own where it shows them all.
  private prepare(f: Frame, merge = true): void {
    const basis = originBasis(f, this.def.origin);
    const key = basis.elements.join(",");
    if (key !== this.basisKey) {
      this.basisKey = key;
      this.basis = basis;
      this.framed = false;
    }
    const originWorld = this.def.origin === "" ? new Matrix4() : f.transforms.entityWorld(this.def.origin);
    f.root.matrix.copy(this.basis).multiply(originWorld.clone().invert());
    f.root.matrixWorldNeedsUpdate = true;
    this.visibleEntities = [];
    for (const [entity, d] of f.drawn) {
      const on = this.shows(f, entity);
      d.drawn.object.visible = on;
      if (on) this.visibleEntities.push(entity);
      for (const o of d.drawn.object.children) {
        o.visible = on && o.userData.drawn !== false && runsVisualizer(this.def, entity, o.userData.visualizer as string);
      }
    }
    const members = f.merged.members;
    const whole = merge && members.length > 0 && members.every((e) => this.shows(f, e) && runsVisualizer(this.def, e, "Asset3D"));
    f.merged.mesh.visible = whole;
    if (whole) {
      for (const e of members) for (const o of f.drawn.get(e)!.drawn.object.children) if (o.userData.visualizer === "Asset3D") o.visible = false;
    }
    f.scene.updateMatrixWorld(true);
  }

  // The entities the view shows, each with its drawing's revision and its placement in the view's space.
  private showing(f: Frame): Map<string, Shown> {
    const originWorld = this.def.origin === "" ? new Matrix4() : f.transforms.entityWorld(this.def.origin);
    const fromWorld = originBasis(f, this.def.origin).multiply(originWorld.clone().invert());
    const shown = new Map<string, Shown>();
    const m = new Matrix4();
    for (const [entity, d] of f.drawn) {
      if (!this.shows(f, entity)) continue;
      shown.set(entity, { revision: d.drawn.revision, placement: m.multiplyMatrices(fromWorld, d.drawn.object.matrix).toArray() });
    }
    return shown;
  }

  render(f: Frame): void {
    if (!f.renderer) return;
    const vp = viewport(this.element, f);
    if (!vp) return;
    // Once per frame of a shown view: a spinning eye turns on each call.
    if (this.framed) this.controls.update();
    if (f.changed || f.force) this.shown = this.showing(f);
    if (!f.force && !this.moved && !this.drawing.boxMoved(vp) && !this.drawing.differs(this.shown)) return;
    this.prepare(f);
    if (!this.framed) {
      this.placeCamera(f);
      this.controls.update();
    }
    this.camera.aspect = vp.w / vp.h;
    this.camera.updateProjectionMatrix();
    const showGrid = this.def.entity !== "view/default" && this.def.grid !== false;
    if (showGrid) f.scene.add(this.grid);
    f.scene.background = background(this.def, f.dark);
    f.renderer.setViewport(vp.x, vp.y, vp.w, vp.h);
    f.renderer.setScissor(vp.x, vp.y, vp.w, vp.h);
    f.renderer.render(f.scene, this.camera);
    if (showGrid) f.scene.remove(this.grid);
    this.drawing.painted(vp, this.shown);
    this.moved = false;
  }

  pick(f: Frame, x: number, y: number): string | null {
    const box = f.boxes.of(this.element);
    this.prepare(f, false); // each entity's own objects, which name it
    const ray = new Raycaster();
    ray.params.Points = { threshold: this.camera.position.distanceTo(this.controls.target) * 0.01 };
    ray.params.Line = { threshold: this.camera.position.distanceTo(this.controls.target) * 0.005 };
    ray.setFromCamera(new Vector2((x / box.width) * 2 - 1, 1 - (y / box.height) * 2), this.camera);
    for (const hit of ray.intersectObject(f.root, true)) {
      let o: Object3D | null = hit.object;
      if (!o.visible) continue;
      while (o && o.userData.entity === undefined) o = o.parent;
      if (o) return o.userData.entity as string;
    }
    return null;
  }

  status(): Record<string, unknown> {
    return {
      entities: this.visibleEntities,
      camera: this.camera.position.toArray(),
      target: this.controls.target.toArray(),
      up: this.camera.up.toArray(),
      speed: this.def.eye?.speed ?? null,
    };
  }

  dispose(): void {
    this.controls.dispose();
    this.grid.dispose();
  }
}

// Bounds fitted into a box of w x h pixels with square pixels, centred: the part of the image
// plane the view shows, [left, right] x [top, bottom] in image units (y down).
export function fitBounds(b: { x: [number, number]; y: [number, number] }, w: number, h: number): { left: number; right: number; top: number; bottom: number } {
  const bw = b.x[1] - b.x[0];
  const bh = b.y[1] - b.y[0];
  const scale = Math.min(w / bw, h / bh); // pixels per unit
  const cx = (b.x[0] + b.x[1]) / 2;
  const cy = (b.y[0] + b.y[1]) / 2;
  const hw = w / scale / 2;
  const hh = h / scale / 2;
  return { left: cx - hw, right: cx + hw, top: cy - hh, bottom: cy + hh };
}

class View2D implements PageView {
  readonly element: HTMLElement;
  private readonly scene = new Scene();
  private readonly camera = new OrthographicCamera(0, 1, 0, -1, -10, 10);
  private readonly images = new Map<string, { drawn: Drawn; component: unknown }>();
  private bounds = { x: [0, 1] as [number, number], y: [0, 1] as [number, number] };
  private readonly drawing = new Drawing();

  constructor(readonly def: ViewDef) {
    this.element = viewElement(def);
  }

  // Takes the images at the cursor; whether any changed.
  private update(f: Frame): boolean {
    let changed = false;
    const wanted = new Set<string>();
    for (const entity of f.store.entities.keys()) {
      if (!inContents(this.def, entity) || !visibleByLayout(this.def, entity, f.hidden) || !runsVisualizer(this.def, entity, "Image")) continue;
      const rgba = f.store.component(entity, "Image.rgba", f.cursor);
      if (!rgba) continue;
      wanted.add(entity);
      const had = this.images.get(entity);
      if (had && had.component === rgba) continue;
      const get = (name: string) => f.store.component(entity, name, f.cursor);
      changed = true;
      if (had) {
        had.drawn.update(get);
        had.component = rgba;
        continue;
      }
      const drawn = drawImage2D(get);
      this.scene.add(drawn.object);
      this.images.set(entity, { drawn, component: rgba });
    }
    for (const [entity, d] of this.images) {
      if (wanted.has(entity)) continue;
      this.scene.remove(d.drawn.object);
      d.drawn.dispose();
      this.images.delete(entity);
      changed = true;
    }
    return changed;
  }

  render(f: Frame): void {
    if (!f.renderer) return;
    const vp = viewport(this.element, f);
    if (!vp) return;
    const changed = f.changed || f.force || this.images.size === 0 ? this.update(f) : false;
    if (!changed && !f.force && !this.drawing.boxMoved(vp)) return;
    // Without bounds of its own the view shows its images whole.
    let b = this.def.bounds2d;
    if (!b) {
      const box = new Box3();
      for (const d of this.images.values()) box.union(d.drawn.bounds);
      b = box.isEmpty() ? { x: [0, 1], y: [0, 1] } : { x: [box.min.x, box.max.x], y: [-box.max.y, -box.min.y] };
    }
    this.bounds = b;
    const fit = fitBounds(b, vp.w, vp.h);
    Object.assign(this.camera, { left: fit.left, right: fit.right, top: -fit.top, bottom: -fit.bottom });
    this.camera.updateProjectionMatrix();
    this.scene.background = background(this.def, f.dark);
    f.renderer.setViewport(vp.x, vp.y, vp.w, vp.h);
    f.renderer.setScissor(vp.x, vp.y, vp.w, vp.h);
    f.renderer.render(this.scene, this.camera);
    this.drawing.painted(vp, new Map());
  }

  status(): Record<string, unknown> {
    return { entities: [...this.images.keys()], bounds: this.bounds };
  }

  dispose(): void {
    for (const d of this.images.values()) d.drawn.dispose();
  }
}

class ChartView implements PageView {
  readonly element: HTMLElement;
  private readonly canvas = document.createElement("canvas");
  private data: ChartData | null = null;
  private plot: PlotRect = { x: 0, y: 0, width: 0, height: 0 };
  private size = "";
  private yZoom = 1;
  private timeZoom = 1;
  private dirty = true;

  constructor(readonly def: ViewDef) {
    this.element = viewElement(def);
    this.canvas.className = "chart";
    this.element.insertBefore(this.canvas, this.element.firstChild);
    // The wheel zooms the values; the time span too unless the layout locks it.
    this.element.addEventListener("wheel", (e) => {
      e.preventDefault();
      const k = e.deltaY < 0 ? 1.25 : 0.8;
      this.yZoom *= k;
      if (!this.def.timeAxis?.zoomLock) this.timeZoom /= k;
      this.dirty = true;
    }, { passive: false });
  }

  render(f: Frame): void {
    const box = f.boxes.of(this.element);
    const w = Math.round(box.width);
    const h = Math.round(box.height);
    if (w <= 0 || h <= 0) return;
    const dpr = window.devicePixelRatio || 1;
    const size = `${w}x${h}@${dpr}`;
    if (size !== this.size) {
      this.size = size;
      this.canvas.width = w * dpr;
      this.canvas.height = h * dpr;
      this.canvas.style.width = `${w}px`;
      this.canvas.style.height = `${h}px`;
      this.dirty = true;
    }
    if (!f.changed && !this.dirty) return;
    this.dirty = false;
    this.data = chartData(f.store, this.def, f.cursor, this.timeZoom);
    // Drawn on the CPU: a software GPU takes far longer over thousands of stroked points a frame.
    const ctx = this.canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    this.plot = drawChart(ctx, w, h, this.data, f.dark, this.yZoom);
  }

  status(): Record<string, unknown> {
    const d = this.data;
    return {
      plot: this.plot,
      timeline: d?.timeline ?? null,
      start: d?.start ?? null,
      end: d?.end ?? null,
      yMin: d?.yMin ?? null,
      yMax: d?.yMax ?? null,
      zoomLock: this.def.timeAxis?.zoomLock ?? false,
      series: d?.series.map((s) => ({ name: s.name, color: s.color, width: s.width, segments: s.segments.map((r) => [r[0][0], r[r.length - 1][0]]) })) ?? [],
    };
  }

  dispose(): void {}
}

export function makeView(def: ViewDef): PageView {
  if (def.viewClass === "TimeSeries") return new ChartView(def);
  if (def.viewClass === "2D") return new View2D(def);
  return new View3D(def);
}

function shares(list: number[], n: number): number[] {
  return Array.from({ length: n }, (_, i) => (list[i] !== undefined && list[i] > 0 ? list[i] : 1));
}

// Builds the boxes of the layout under `parent`; returns the views in page order.
export function buildLayout(layout: Layout, parent: HTMLElement): PageView[] {
  const views: PageView[] = [];
  const seen = new Set<string>();
  const build = (entity: string): HTMLElement => {
    const def = layout.views.get(entity);
    if (def) {
      const v = makeView(def);
      views.push(v);
      return v.element;
    }
    const c = layout.containers.get(entity);
    const el = document.createElement("div");
    el.className = "container";
    if (!c || seen.has(entity)) return el; // a missing child or a cycle leaves an empty box
    seen.add(entity);
    el.dataset.container = c.entity;
    el.dataset.name = c.name;
    el.dataset.kind = c.kind;
    const children = c.contents.map(build);
    fill(el, c, children);
    return el;
  };
  if (layout.root) parent.appendChild(build(layout.root)).classList.add("root");
  return views;
}

function fill(el: HTMLElement, c: ContainerDef, children: HTMLElement[]): void {
  const n = children.length;
  if (c.kind === "horizontal" || c.kind === "vertical") {
    el.classList.add(c.kind);
    const s = shares(c.kind === "horizontal" ? c.columnShares : c.rowShares, n);
    children.forEach((child, i) => {
      child.style.flex = `${s[i]} 1 0`;
      el.appendChild(child);
    });
    return;
  }
  if (c.kind === "grid") {
    el.classList.add("grid");
    const columns = Math.max(1, c.gridColumns ?? Math.ceil(Math.sqrt(n)));
    const rows = Math.max(1, Math.ceil(n / columns));
    el.style.gridTemplateColumns = shares(c.columnShares, columns).map((s) => `minmax(0, ${s}fr)`).join(" ");
    el.style.gridTemplateRows = shares(c.rowShares, rows).map((s) => `minmax(0, ${s}fr)`).join(" ");
    children.forEach((child) => el.appendChild(child));
    return;
  }
  // Tabs: one child at a time, chosen from a bar of the children's names.
  el.classList.add("tabs");
  const bar = document.createElement("div");
  bar.className = "tab-bar";
  const body = document.createElement("div");
  body.className = "tab-body";
  el.append(bar, body);
  children.forEach((child, i) => {
    const b = document.createElement("button");
    b.textContent = child.dataset.name || `Tab ${i + 1}`;
    b.addEventListener("click", () => {
      children.forEach((other, k) => other.classList.toggle("tab-hidden", k !== i));
      bar.querySelectorAll("button").forEach((x, k) => x.classList.toggle("active", k === i));
    });
    bar.appendChild(b);
    child.classList.toggle("tab-hidden", i !== 0);
    body.appendChild(child);
  });
  bar.querySelector("button")?.classList.add("active");
}
