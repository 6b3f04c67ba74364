// The fixture streams of libs/velna/test/golden and small builders of messages.
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { decodeStream, type Component, type Message } from "../src/format.js";

export const GOLDEN = join(import.meta.dirname, "../../../libs/velna/test/golden");

export function fixture(name: string): Message[] {
  return decodeStream(new Uint8Array(readFileSync(join(GOLDEN, name))));
}

export function f32(name: string, shape: number[], values: number[]): Component {
  return { name, type: "f32", shape, values: new Float32Array(values) };
}

export function text(name: string, texts: string[]): Component {
  return { name, type: "text", shape: [texts.length], texts };
}

export function staticData(entity: string, ...components: Component[]): Message {
  return { kind: "data", sentUs: 0, entity, isStatic: true, times: [], components };
}

export function timedData(entity: string, ns: bigint, ...components: Component[]): Message {
  return { kind: "data", sentUs: 0, entity, isStatic: false, times: [{ timeline: "sensor_time", type: "duration", ns }], components };
}

export function transform(t: number[], q: number[] = [0, 0, 0, 1]): Component[] {
  return [f32("Transform3D.translation", [1, 3], t), f32("Transform3D.quaternion", [1, 4], q)];
}

// A chunk of transform rows [parent, child, translation, quaternion], timed at ns or static.
export function frameChunk(entity: string, rows: [string, string, number[], number[]][], ns?: bigint): Message {
  const m: Message = {
    kind: "chunk", sentUs: 0, entity, rows: rows.length, isStatic: ns === undefined,
    components: [
      f32("Transform3D.translation", [rows.length, 3], rows.flatMap((r) => r[2])),
      f32("Transform3D.quaternion", [rows.length, 4], rows.flatMap((r) => r[3])),
      text("Transform3D.parent_frame", rows.map((r) => r[0])),
      text("Transform3D.child_frame", rows.map((r) => r[1])),
    ],
  };
  if (ns !== undefined) m.timeColumn = { timeline: "sensor_time", type: "duration", values: new BigInt64Array(rows.map(() => ns)) };
  return m;
}
