// The panels beside the views, each in the state the layout gives (hidden, collapsed to its
// header, expanded): the blueprint panel lists every view with the entities it holds and a
// visibility toggle for each; the selection panel shows the picked entity's components, tensors
// as tables with their dimension names; the time panel picks the timeline and whether the cursor
// follows live data.

import type { Component } from "./format.js";
import { inContents, visibleByLayout, type Layout, type PanelState, type ViewDef } from "./layout.js";
import type { Cursor, EntityStore } from "./store.js";

export interface PanelHost {
  store: EntityStore;
  layout(): Layout;
  cursor(): Cursor | null;
  hidden(view: string): Map<string, boolean>; // the user's visibility choices in a view
  redraw(): void; // the views must draw again (a choice above changed what they show)
  select(entity: string | null): void;
  selected(): string | null;
  timelines(): string[];
  timeline(): string | null;
  setTimeline(t: string): void;
  following(): boolean;
  setFollowing(on: boolean): void;
}

// Writes an element's text only when it differs: writing even the same text makes the browser lay the page out
// and paint it again.
export function setText(el: HTMLElement, text: string): void {
  if (el.textContent !== text) el.textContent = text;
}

function panel(el: HTMLElement, title: string, state: PanelState): HTMLElement {
  el.replaceChildren();
  el.dataset.state = state;
  const head = document.createElement("div");
  head.className = "panel-head";
  head.textContent = title;
  // The header folds and unfolds the panel.
  head.addEventListener("click", () => {
    el.dataset.state = el.dataset.state === "expanded" ? "collapsed" : "expanded";
  });
  const body = document.createElement("div");
  body.className = "panel-body";
  el.append(head, body);
  return body;
}

// Blueprint: rebuilt when the layout or the set of entities changes.
export class BlueprintPanel {
  private key = "";
  private body: HTMLElement | null = null;

  constructor(private readonly el: HTMLElement, private readonly host: PanelHost) {}

  reset(state: PanelState): void {
    this.body = panel(this.el, "Blueprint", state);
    this.key = "";
  }

  update(): void {
    if (!this.body) return;
    const layout = this.host.layout();
    const entities = [...this.host.store.entities.keys()].sort();
    const key = layout.id + "|" + entities.join("|");
    if (key === this.key) return;
    this.key = key;
    this.body.replaceChildren();
    for (const view of layout.views.values()) this.body.appendChild(this.viewTree(view, entities));
  }

  private viewTree(view: ViewDef, entities: string[]): HTMLElement {
    const box = document.createElement("div");
    box.className = "bp-view";
    box.dataset.view = view.entity;
    box.dataset.name = view.name;
    const name = document.createElement("div");
    name.className = "bp-view-name";
    name.textContent = view.name || view.origin || "/";
    box.appendChild(name);
    const hidden = this.host.hidden(view.entity);
    const base = view.origin === "" ? 0 : view.origin.split("/").length;
    for (const entity of entities) {
      if (!inContents(view, entity)) continue;
      const row = document.createElement("label");
      row.className = "bp-entity";
      row.dataset.entity = entity;
      row.style.paddingLeft = `${0.3 + 0.7 * Math.max(0, entity.split("/").length - base)}rem`;
      const toggle = document.createElement("input");
      toggle.type = "checkbox";
      toggle.checked = visibleByLayout(view, entity, hidden);
      toggle.title = "visible in this view";
      toggle.addEventListener("change", () => {
        hidden.set(entity, toggle.checked);
        this.host.redraw();
        // Children without a choice of their own follow their parent.
        box.querySelectorAll<HTMLElement>(".bp-entity").forEach((r) => {
          r.querySelector("input")!.checked = visibleByLayout(view, r.dataset.entity!, hidden);
        });
      });
      const text = document.createElement("span");
      text.textContent = entity;
      text.addEventListener("click", (e) => {
        e.preventDefault();
        this.host.select(entity);
      });
      row.append(toggle, text);
      box.appendChild(row);
    }
    return box;
  }
}

const MAX_TABLE_CELLS = 4096;

function formatNumber(v: number | bigint): string {
  if (typeof v === "bigint") return v.toString();
  if (Number.isNaN(v)) return "NaN";
  return Number.isInteger(v) ? String(v) : v.toPrecision(6);
}

// A tensor as a table: the last dimension across, the others down (flattened).
function tensorTable(data: Component, dimensionNames: string[]): HTMLElement {
  const box = document.createElement("div");
  box.className = "tensor";
  const dims = data.shape;
  const names = dims.map((d, i) => `${dimensionNames[i] ?? `dim ${i}`} (${d})`);
  const head = document.createElement("div");
  head.className = "tensor-dims";
  head.textContent = names.join(" × ");
  box.appendChild(head);
  const values = Array.from(data.values as ArrayLike<number | bigint>);
  const columns = dims.length > 1 ? dims[dims.length - 1] : values.length;
  const table = document.createElement("table");
  const caption = document.createElement("tr");
  caption.appendChild(document.createElement("th"));
  for (let c = 0; c < columns; ++c) {
    const th = document.createElement("th");
    th.textContent = String(c);
    caption.appendChild(th);
  }
  table.appendChild(caption);
  const rows = Math.ceil(values.length / Math.max(columns, 1));
  for (let r = 0; r < rows && r * columns < MAX_TABLE_CELLS; ++r) {
    const tr = document.createElement("tr");
    const th = document.createElement("th");
    th.textContent = String(r);
    tr.appendChild(th);
    for (let c = 0; c < columns; ++c) {
      const td = document.createElement("td");
      td.textContent = formatNumber(values[r * columns + c]);
      tr.appendChild(td);
    }
    table.appendChild(tr);
  }
  box.appendChild(table);
  return box;
}

function componentSummary(c: Component): string {
  if (c.texts) return c.texts.join(", ");
  const v = Array.from(c.values as ArrayLike<number | bigint>).slice(0, 12).map(formatNumber).join(", ");
  const n = c.shape.reduce((a, b) => a * b, 1);
  return n > 12 ? `${v}, …` : v;
}

export class SelectionPanel {
  private key = "";
  private body: HTMLElement | null = null;

  constructor(private readonly el: HTMLElement, private readonly host: PanelHost) {}

  reset(state: PanelState): void {
    this.body = panel(this.el, "Selection", state);
    this.key = "";
  }

  update(version: number): void {
    if (!this.body) return;
    const entity = this.host.selected();
    // Nothing selected reads the same whatever the store holds.
    const key = entity === null ? "nothing" : `${entity}|${version}`;
    if (key === this.key) return;
    this.key = key;
    this.body.replaceChildren();
    if (entity === null) {
      this.body.textContent = "Nothing selected";
      return;
    }
    const title = document.createElement("div");
    title.className = "sel-entity";
    title.textContent = entity;
    this.body.appendChild(title);
    const cursor = this.host.cursor();
    const get = (name: string) => this.host.store.component(entity, name, cursor);
    const names = this.host.store.componentNames(entity).sort();
    for (const name of names) {
      const c = get(name);
      if (!c || name === "Tensor.dimension_names") continue;
      const row = document.createElement("div");
      row.className = "sel-component";
      row.dataset.component = name;
      const label = document.createElement("div");
      label.className = "sel-name";
      label.textContent = `${name} · ${c.type} [${c.shape.join(", ")}]`;
      row.appendChild(label);
      if (name === "Tensor.data") row.appendChild(tensorTable(c, get("Tensor.dimension_names")?.texts ?? []));
      else if (!name.endsWith(".blob") && !name.startsWith("Image.rgba")) {
        const value = document.createElement("div");
        value.className = "sel-value";
        value.textContent = componentSummary(c);
        row.appendChild(value);
      }
      this.body.appendChild(row);
    }
  }
}

export class TimePanel {
  private body: HTMLElement | null = null;
  private select: HTMLSelectElement | null = null;
  private follow: HTMLInputElement | null = null;
  private readout: HTMLElement | null = null;
  private options = "";

  constructor(private readonly el: HTMLElement, private readonly host: PanelHost) {}

  reset(state: PanelState): void {
    this.body = panel(this.el, "Time", state);
    this.select = document.createElement("select");
    this.select.addEventListener("change", () => this.host.setTimeline(this.select!.value));
    const label = document.createElement("label");
    this.follow = document.createElement("input");
    this.follow.type = "checkbox";
    this.follow.addEventListener("change", () => this.host.setFollowing(this.follow!.checked));
    label.append(this.follow, " Follow live");
    this.readout = document.createElement("span");
    this.readout.className = "time-cursor";
    this.body.append(this.select, label, this.readout);
    this.options = "";
  }

  update(): void {
    if (!this.select || !this.follow || !this.readout) return;
    const timelines = this.host.timelines();
    const key = timelines.join("|");
    if (key !== this.options) {
      this.options = key;
      this.select.replaceChildren(...timelines.map((t) => new Option(t, t)));
    }
    const t = this.host.timeline();
    if (t !== null && this.select.value !== t) this.select.value = t;
    const following = this.host.following();
    if (this.follow.checked !== following) this.follow.checked = following;
    const c = this.host.cursor();
    setText(this.readout, c ? `${(Number(c.ns) / 1e9).toFixed(3)} s` : "");
  }
}
