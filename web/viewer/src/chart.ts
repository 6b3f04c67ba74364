// Time series views: the scalars of the entities a view holds, one series per scalar column,
// styled by the entity's SeriesLines, over a span of the timeline relative to the time cursor.
// A NaN value breaks its series' line. `chartData` is the pure part; `drawChart` paints it on a
// 2D canvas.

import type { Cursor, EntityStore } from "./store.js";
import type { CursorRange, ViewDef } from "./layout.js";
import { inContents } from "./layout.js";

export interface SeriesStyle {
  name: string;
  color: [number, number, number, number];
  width: number;
}

export interface Series extends SeriesStyle {
  entity: string;
  // Runs of points without a NaN: [seconds relative to the cursor, value].
  segments: [number, number][][];
}

export interface ChartData {
  timeline: string;
  start: number; // seconds relative to the cursor
  end: number;
  series: Series[];
  yMin: number;
  yMax: number;
}

// Series without a colour of their own.
const PALETTE: [number, number, number, number][] = [
  [230, 126, 34, 255], [52, 152, 219, 255], [46, 204, 113, 255], [155, 89, 182, 255], [231, 76, 60, 255], [241, 196, 15, 255],
];
const DEFAULT_WIDTH = 1.5;

// The span a chart shows: the view's visible range on the timeline, else its time axis range,
// else everything up to the cursor. Zoom multiplies the span about the cursor end.
export function chartRange(view: ViewDef, timeline: string): CursorRange | null {
  return view.timeRanges.get(timeline) ?? view.timeAxis?.viewRange ?? null;
}

function styles(store: EntityStore, entity: string, count: number, cursor: Cursor | null): SeriesStyle[] {
  const names = store.component(entity, "SeriesLines.names", cursor)?.texts ?? [];
  const colors = store.component(entity, "SeriesLines.colors", cursor)?.values as Uint8Array | undefined;
  const widths = store.component(entity, "SeriesLines.widths", cursor)?.values as Float32Array | undefined;
  const out: SeriesStyle[] = [];
  for (let s = 0; s < count; ++s) {
    const c = colors && colors.length >= 4 ? (colors.length >= 4 * (s + 1) ? s : 0) : -1;
    out.push({
      name: names[s] ?? (count === 1 ? entity : `${entity}[${s}]`),
      color: c >= 0 ? [colors![4 * c], colors![4 * c + 1], colors![4 * c + 2], colors![4 * c + 3]] : PALETTE[s % PALETTE.length],
      width: widths && widths.length > 0 ? widths[Math.min(s, widths.length - 1)] : DEFAULT_WIDTH,
    });
  }
  return out;
}

export function chartData(store: EntityStore, view: ViewDef, cursor: Cursor | null, timeZoom = 1): ChartData | null {
  if (!cursor) return null;
  const r = chartRange(view, cursor.timeline);
  let start = r ? Number(r.start) / 1e9 : -Infinity;
  const end = r ? Number(r.end) / 1e9 : 0;
  if (Number.isFinite(start)) start = end - (end - start) * timeZoom;
  const series: Series[] = [];
  let yMin = Infinity;
  let yMax = -Infinity;
  let earliest = 0;
  for (const entity of store.entities.keys()) {
    if (!inContents(view, entity)) continue;
    const h = store.history(entity, "Scalars.values", cursor.timeline);
    if (!h || h.length === 0) continue;
    let count = 0;
    for (let i = 0; i < h.length; ++i) count = Math.max(count, h.shapeAt(i)[0] ?? 0);
    const runs: [number, number][][][] = Array.from({ length: count }, () => [[]]);
    // Times as numbers, not a big integer for every value a frame: exact below 2^53 ns (104
    // days), within a microsecond as nanoseconds since 1970, far below a pixel of any chart.
    const now = Number(cursor.ns);
    const last = h.find(cursor.ns);
    for (let i = 0; i <= last; ++i) {
      const x = (Number(h.timeAt(i)) - now) / 1e9;
      if (x < start) continue;
      earliest = Math.min(earliest, x);
      for (let s = 0; s < count; ++s) {
        const v = h.elementAt(i, s);
        const list = runs[s];
        if (Number.isNaN(v)) {
          if (list[list.length - 1].length > 0) list.push([]);
          continue;
        }
        list[list.length - 1].push([x, v]);
        yMin = Math.min(yMin, v);
        yMax = Math.max(yMax, v);
      }
    }
    styles(store, entity, count, cursor).forEach((style, s) => {
      series.push({ ...style, entity, segments: runs[s].filter((run) => run.length > 0) });
    });
  }
  if (!Number.isFinite(start)) start = Math.min(earliest, end - 1);
  if (!Number.isFinite(yMin)) [yMin, yMax] = [0, 1];
  if (yMin === yMax) [yMin, yMax] = [yMin - 0.5, yMax + 0.5];
  return { timeline: cursor.timeline, start, end, series, yMin, yMax };
}

// Where the plot sits inside the canvas, in CSS pixels.
export interface PlotRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const MARGIN = { left: 44, right: 10, top: 24, bottom: 20 };

export function plotRect(width: number, height: number): PlotRect {
  return { x: MARGIN.left, y: MARGIN.top, width: Math.max(1, width - MARGIN.left - MARGIN.right), height: Math.max(1, height - MARGIN.top - MARGIN.bottom) };
}

const css = (c: number[]) => `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${c[3] / 255})`;

// The points of a line in pixels worth stroking: in each pixel column its first and its last point
// and its highest and lowest, in their order. A minute of values at 60 a second puts a dozen points
// in a column; a stroke through these four covers the same pixels for a fraction of the drawing.
export function columnPoints(points: [number, number][]): [number, number][] {
  const out: [number, number][] = [];
  for (let i = 0; i < points.length;) {
    const column = Math.floor(points[i][0]);
    let j = i;
    let low = i;
    let high = i;
    while (j + 1 < points.length && Math.floor(points[j + 1][0]) === column) {
      ++j;
      if (points[j][1] < points[low][1]) low = j;
      if (points[j][1] > points[high][1]) high = j;
    }
    let last = -1;
    for (const k of [i, Math.min(low, high), Math.max(low, high), j]) {
      if (k !== last) out.push(points[k]);
      last = k;
    }
    i = j + 1;
  }
  return out;
}

// yZoom shrinks the value span about its middle (the time span stays when the axis is locked).
export function drawChart(ctx: CanvasRenderingContext2D, width: number, height: number, data: ChartData | null, dark: boolean, yZoom = 1): PlotRect {
  const plot = plotRect(width, height);
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = dark ? "#0d1011" : "#f4f6f7";
  ctx.fillRect(0, 0, width, height);
  if (!data) return plot;
  const mid = (data.yMin + data.yMax) / 2;
  const half = ((data.yMax - data.yMin) / 2) * 1.1 / yZoom;
  const y0 = mid - half;
  const y1 = mid + half;
  const px = (t: number) => plot.x + ((t - data.start) / (data.end - data.start)) * plot.width;
  const py = (v: number) => plot.y + (1 - (v - y0) / (y1 - y0)) * plot.height;
  ctx.strokeStyle = dark ? "#2a3236" : "#c9d1d5";
  ctx.lineWidth = 1;
  ctx.strokeRect(plot.x + 0.5, plot.y + 0.5, plot.width - 1, plot.height - 1);
  ctx.fillStyle = dark ? "#8a9aa1" : "#4b5a61";
  ctx.font = "11px sans-serif";
  ctx.textBaseline = "middle";
  ctx.textAlign = "right";
  ctx.fillText(y1.toPrecision(3), plot.x - 4, plot.y + 6);
  ctx.fillText(y0.toPrecision(3), plot.x - 4, plot.y + plot.height - 6);
  ctx.textBaseline = "top";
  ctx.textAlign = "left";
  ctx.fillText(`${data.start.toFixed(1)} s`, plot.x, plot.y + plot.height + 4);
  ctx.textAlign = "right";
  ctx.fillText(`${data.end.toFixed(1)} s`, plot.x + plot.width, plot.y + plot.height + 4);
  ctx.save();
  ctx.beginPath();
  ctx.rect(plot.x, plot.y, plot.width, plot.height);
  ctx.clip();
  ctx.lineJoin = "round";
  for (const s of data.series) {
    ctx.strokeStyle = css(s.color);
    ctx.lineWidth = s.width;
    for (const run of s.segments) {
      ctx.beginPath();
      const points = columnPoints(run.map(([t, v]) => [px(t), py(v)]));
      points.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
      if (run.length === 1) ctx.lineTo(points[0][0] + 0.5, points[0][1]);
      ctx.stroke();
    }
  }
  ctx.restore();
  // The legend, top right: a swatch and the name of each series.
  ctx.textBaseline = "middle";
  ctx.textAlign = "right";
  let x = plot.x + plot.width - 4;
  for (const s of [...data.series].reverse()) {
    ctx.fillStyle = dark ? "#cad8de" : "#1b2327";
    ctx.fillText(s.name, x, MARGIN.top / 2);
    x -= ctx.measureText(s.name).width + 4;
    ctx.fillStyle = css(s.color);
    ctx.fillRect(x - 10, MARGIN.top / 2 - 2, 10, 4);
    x -= 18;
  }
  return plot;
}
