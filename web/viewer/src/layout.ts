// The layout the page shows: layout messages collect per transmission, and an activation marked
// active turns its transmission into the page's layout (the newest such activation wins). A page
// that has none shows one 3D view of everything. Entity paths and records: libs/velna/FORMAT.md.

import type { Component, Message } from "./format.js";

export type ViewClass = "3D" | "2D" | "TimeSeries";

export interface Eye {
  kind: number; // 1 first person, 2 orbital
  position: [number, number, number];
  target: [number, number, number];
  up: [number, number, number];
  speed?: number;
  spinSpeed?: number;
}

export interface CursorRange {
  start: bigint; // ns relative to the time cursor
  end: bigint;
}

export interface TimeAxis {
  link: number; // 1 independent, 2 linked to the global time
  viewRange?: CursorRange;
  zoomLock: boolean;
}

// What a view does with one entity: the visualizers it runs (undefined: every one) and whether it
// starts hidden.
export interface EntityOverride {
  visualizers?: string[];
  visible?: boolean;
}

export interface ViewDef {
  entity: string; // "view/{id}"
  viewClass: ViewClass;
  name: string;
  origin: string;
  query: string[];
  eye?: Eye;
  background?: { kind: number; color?: [number, number, number, number] };
  grid?: boolean;
  timeRanges: Map<string, CursorRange>; // by timeline
  timeAxis?: TimeAxis;
  bounds2d?: { x: [number, number]; y: [number, number] };
  overrides: Map<string, EntityOverride>; // by entity path
}

export type ContainerKind = "tabs" | "horizontal" | "vertical" | "grid";

export interface ContainerDef {
  entity: string; // "container/{id}"
  kind: ContainerKind;
  name: string;
  contents: string[];
  columnShares: number[];
  rowShares: number[];
  gridColumns?: number;
}

export type PanelState = "hidden" | "collapsed" | "expanded";

export interface PanelDef {
  state: PanelState;
  timeline?: string;
}

export interface Layout {
  id: string;
  root: string | null; // the root's layout entity
  views: Map<string, ViewDef>;
  containers: Map<string, ContainerDef>;
  panels: { blueprint?: PanelDef; selection?: PanelDef; time?: PanelDef };
}

const CONTAINER_KINDS: Record<number, ContainerKind> = { 1: "tabs", 2: "horizontal", 3: "vertical", 4: "grid" };
const PANEL_STATES: Record<number, PanelState> = { 1: "hidden", 2: "collapsed", 3: "expanded" };
const DEFAULT_VIEW = "view/default";

// The page's view before any layout arrives: everything in one 3D view, no panels.
export function defaultLayout(): Layout {
  const view: ViewDef = {
    entity: DEFAULT_VIEW, viewClass: "3D", name: "", origin: "", query: ["/**"], timeRanges: new Map(), overrides: new Map(),
  };
  return {
    id: "", root: DEFAULT_VIEW, views: new Map([[DEFAULT_VIEW, view]]), containers: new Map(),
    panels: { blueprint: { state: "hidden" }, selection: { state: "hidden" }, time: { state: "hidden" } },
  };
}

type Fields = Map<string, Component>;

const texts = (f: Fields, name: string) => f.get(name)?.texts ?? [];
const firstText = (f: Fields, name: string) => f.get(name)?.texts?.[0];
const nums = (f: Fields, name: string): number[] | undefined => {
  const v = f.get(name)?.values;
  return v ? Array.from(v as ArrayLike<number | bigint>, Number) : undefined;
};
const bigs = (f: Fields, name: string): bigint[] | undefined => {
  const v = f.get(name)?.values;
  return v ? Array.from(v as ArrayLike<number | bigint>, (x) => BigInt(x)) : undefined;
};
const vec3 = (f: Fields, name: string): [number, number, number] => {
  const v = nums(f, name) ?? [0, 0, 0];
  return [v[0] ?? 0, v[1] ?? 0, v[2] ?? 0];
};
const range = (v: bigint[] | undefined, at = 0): CursorRange | undefined =>
  v && v.length >= 2 * at + 2 ? { start: v[2 * at], end: v[2 * at + 1] } : undefined;

// "view/{id}/{property}" → [view entity, property]; "view/{id}/ViewContents/overrides/{e}/visualizers" → override.
function splitViewEntity(entity: string): { view: string; rest: string } | null {
  const m = /^(view\/[^/]+)(?:\/(.*))?$/.exec(entity);
  return m ? { view: m[1], rest: m[2] ?? "" } : null;
}

export function parseLayout(id: string, entities: Map<string, Fields>): Layout {
  const views = new Map<string, ViewDef>();
  const view = (entity: string): ViewDef => {
    let v = views.get(entity);
    if (!v) {
      views.set(entity, (v = { entity, viewClass: "3D", name: "", origin: "", query: [], timeRanges: new Map(), overrides: new Map() }));
    }
    return v;
  };
  const layout: Layout = { id, root: null, views, containers: new Map(), panels: {} };
  for (const [entity, f] of entities) {
    if (entity === "viewport") {
      layout.root = firstText(f, "ViewportBlueprint.root_container") ?? null;
      continue;
    }
    if (entity === "blueprint_panel" || entity === "selection_panel" || entity === "time_panel") {
      const state = PANEL_STATES[nums(f, "PanelBlueprint.state")?.[0] ?? 3] ?? "expanded";
      layout.panels[entity.slice(0, -"_panel".length) as "blueprint" | "selection" | "time"] = { state, timeline: firstText(f, "PanelBlueprint.timeline") };
      continue;
    }
    if (entity.startsWith("container/")) {
      layout.containers.set(entity, {
        entity,
        kind: CONTAINER_KINDS[nums(f, "ContainerBlueprint.kind")?.[0] ?? 2] ?? "horizontal",
        name: firstText(f, "ContainerBlueprint.display_name") ?? "",
        contents: texts(f, "ContainerBlueprint.contents"),
        columnShares: nums(f, "ContainerBlueprint.column_shares") ?? [],
        rowShares: nums(f, "ContainerBlueprint.row_shares") ?? [],
        gridColumns: nums(f, "ContainerBlueprint.grid_columns")?.[0],
      });
      continue;
    }
    const split = splitViewEntity(entity);
    if (!split) continue;
    const v = view(split.view);
    const over = /^ViewContents\/overrides\/(.+)\/visualizers$/.exec(split.rest);
    if (over) {
      const o = v.overrides.get(over[1]) ?? {};
      if (f.has("ActiveVisualizers.visualizers")) o.visualizers = texts(f, "ActiveVisualizers.visualizers");
      if (f.has("EntityBehavior.visible")) o.visible = nums(f, "EntityBehavior.visible")?.[0] === 1;
      v.overrides.set(over[1], o);
      continue;
    }
    switch (split.rest) {
      case "":
        v.viewClass = (firstText(f, "ViewBlueprint.class") ?? "3D") as ViewClass;
        v.name = firstText(f, "ViewBlueprint.display_name") ?? "";
        v.origin = firstText(f, "ViewBlueprint.space_origin") ?? "";
        break;
      case "ViewContents":
        v.query = texts(f, "ViewContents.query");
        break;
      case "EyeControls3D":
        v.eye = {
          kind: nums(f, "EyeControls3D.kind")?.[0] ?? 2,
          position: vec3(f, "EyeControls3D.position"),
          target: vec3(f, "EyeControls3D.look_target"),
          up: vec3(f, "EyeControls3D.eye_up"),
          speed: nums(f, "EyeControls3D.speed")?.[0],
          spinSpeed: nums(f, "EyeControls3D.spin_speed")?.[0],
        };
        break;
      case "Background": {
        const c = nums(f, "Background.color");
        v.background = { kind: nums(f, "Background.kind")?.[0] ?? 1, color: c && c.length >= 4 ? [c[0], c[1], c[2], c[3]] : undefined };
        break;
      }
      case "LineGrid3D":
        v.grid = nums(f, "LineGrid3D.visible")?.[0] === 1;
        break;
      case "VisibleTimeRanges": {
        const bounds = bigs(f, "VisibleTimeRanges.cursor_ranges");
        texts(f, "VisibleTimeRanges.timelines").forEach((t, i) => {
          const r = range(bounds, i);
          if (r) v.timeRanges.set(t, r);
        });
        break;
      }
      case "TimeAxis":
        v.timeAxis = {
          link: nums(f, "TimeAxis.link")?.[0] ?? 1,
          viewRange: range(bigs(f, "TimeAxis.view_range")),
          zoomLock: nums(f, "TimeAxis.zoom_lock")?.[0] === 1,
        };
        break;
      case "VisualBounds2D": {
        const x = nums(f, "VisualBounds2D.x_range");
        const y = nums(f, "VisualBounds2D.y_range");
        if (x && y && x.length >= 2 && y.length >= 2) v.bounds2d = { x: [x[0], x[1]], y: [y[0], y[1]] };
        break;
      }
    }
  }
  // Panels the layout leaves out show as the viewer shows them by default: expanded.
  for (const p of ["blueprint", "selection", "time"] as const) layout.panels[p] ??= { state: "expanded" };
  // A view no container names (or without a root) still shows when it is the only one.
  if (layout.root === null && views.size === 1) layout.root = [...views.keys()][0];
  return layout;
}

// Collects transmissions; `apply` returns the new layout when an activation makes one active.
export class LayoutStore {
  private readonly transmissions = new Map<string, Map<string, Fields>>();
  active: Layout | null = null;
  defaultId: string | null = null;

  clear(): void {
    this.transmissions.clear();
    this.active = null;
    this.defaultId = null;
  }

  apply(m: Message): Layout | null {
    if (m.kind === "layout" && m.layout !== undefined && m.entity !== undefined) {
      let t = this.transmissions.get(m.layout);
      if (!t) this.transmissions.set(m.layout, (t = new Map()));
      let f = t.get(m.entity);
      if (!f) t.set(m.entity, (f = new Map()));
      for (const c of m.components) f.set(c.name, c);
      return null;
    }
    if (m.kind !== "activate" || m.layout === undefined) return null;
    if (m.makeDefault) this.defaultId = m.layout;
    if (!m.active) return null;
    this.active = parseLayout(m.layout, this.transmissions.get(m.layout) ?? new Map());
    return this.active;
  }
}

// Contents queries: "path/**" is the path and everything below it, "path" the path alone;
// "$origin" stands for the origin; an expression led by "-" takes entities out again.
function normalise(path: string): string {
  return path.split("/").filter((p) => p !== "").join("/");
}

function matchesExpression(expr: string, entity: string): boolean {
  if (expr.endsWith("/**")) {
    const base = normalise(expr.slice(0, -3));
    return base === "" || entity === base || entity.startsWith(base + "/");
  }
  return normalise(expr) === entity;
}

export function inContents(view: ViewDef, entity: string): boolean {
  const query = view.query.length > 0 ? view.query : ["$origin/**"];
  const e = normalise(entity);
  let included = false;
  for (const raw of query) {
    let expr = raw.trim();
    let exclude = false;
    if (expr.startsWith("+") || expr.startsWith("-")) {
      exclude = expr[0] === "-";
      expr = expr.slice(1).trim();
    }
    expr = expr.split("$origin").join(view.origin === "" ? "" : "/" + view.origin);
    if (!matchesExpression(expr, e)) continue;
    if (exclude) return false;
    included = true;
  }
  return included;
}

// The nearest override at or above the entity that says whether it is visible.
export function visibleByLayout(view: ViewDef, entity: string, user: Map<string, boolean> = new Map()): boolean {
  const parts = normalise(entity).split("/");
  for (let n = parts.length; n > 0; --n) {
    const path = parts.slice(0, n).join("/");
    const mine = user.get(path);
    if (mine !== undefined) return mine;
    const v = view.overrides.get(path)?.visible;
    if (v !== undefined) return v;
  }
  return true;
}

// Whether the view runs the visualizer for the entity: an override's list decides, else all run.
export function runsVisualizer(view: ViewDef, entity: string, visualizer: string): boolean {
  const list = view.overrides.get(normalise(entity))?.visualizers;
  return list === undefined || list.includes(visualizer);
}
