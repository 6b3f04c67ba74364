// Reads the viewer's message format (libs/velna/FORMAT.md): the preamble, then messages of a
// length-prefixed JSON head and length-prefixed blobs. Fed in pieces of any size, as a fetch
// stream delivers them.

export type ElementType = "u8" | "u16" | "u32" | "u64" | "i64" | "f32" | "f64" | "bool" | "text";
export type Elements = Uint8Array | Uint16Array | Uint32Array | BigUint64Array | BigInt64Array | Float32Array | Float64Array;

export interface Component {
  name: string;
  type: ElementType;
  shape: number[];
  values?: Elements; // every type but text; bool as 0 or 1 bytes
  texts?: string[];
}

export type TimelineKind = "duration" | "timestamp";

export interface TimePoint {
  timeline: string;
  type: TimelineKind;
  ns: bigint;
}

export interface TimeColumn {
  timeline: string;
  type: TimelineKind;
  values: BigInt64Array;
}

export type MessageKind = "recording" | "data" | "chunk" | "layout" | "activate";

export interface Message {
  kind: MessageKind;
  sentUs: number;
  components: Component[];
  entity?: string;
  isStatic?: boolean;
  times?: TimePoint[];
  rows?: number;
  timeColumn?: TimeColumn;
  applicationId?: string;
  recordingId?: string;
  layout?: string;
  active?: boolean;
  makeDefault?: boolean;
}

const MAGIC = [0x5a, 0x56, 0x4c, 0x4e]; // "ZVLN"
export const FORMAT_VERSION = 1;
export const MAX_MESSAGE_BYTES = 256 * 1024 * 1024;

const ELEMENT_SIZE: Record<Exclude<ElementType, "text">, number> = {
  u8: 1, u16: 2, u32: 4, u64: 8, i64: 8, f32: 4, f64: 8, bool: 1,
};

function u32(b: Uint8Array, at: number): number {
  return (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
}

// Buffers the page no longer holds, kept for the next values of their size: a live stream brings
// the same few sizes again and again (a fingertip's mesh, 60 times a second), and buffers taken
// anew and left to the collector pile up faster than it frees them while the page is busy.
// Each size keeps a share of its own, and a full pool makes room from its largest stock: the
// history's first trim gives back tens of megabytes of one size (the heaviest values) at once,
// which the stream then takes only as fast as the store gives back, and that stock would otherwise
// leave no room for any other size for good.
const SPARE_LIMIT_BYTES = 16 * 2 ** 20;
const SPARE_PER_SIZE_BYTES = 4 * 2 ** 20;
const spare = new Map<number, ArrayBuffer[]>();
let spareBytes = 0;

// Takes back the buffer of elements no one reads any more.
export function recycle(values: Elements): void {
  const b = values.buffer as ArrayBuffer;
  const size = b.byteLength;
  if (values.byteOffset !== 0 || values.byteLength !== size || size > SPARE_PER_SIZE_BYTES) return;
  if (((spare.get(size)?.length ?? 0) + 1) * size > SPARE_PER_SIZE_BYTES) return;
  while (spareBytes + size > SPARE_LIMIT_BYTES) {
    let largest: number | null = null;
    for (const [n, l] of spare) if (n !== size && (largest === null || n * l.length > largest * spare.get(largest)!.length)) largest = n;
    if (largest === null) return;
    takeSpare(largest);
  }
  let list = spare.get(size);
  if (!list) spare.set(size, (list = []));
  list.push(b);
  spareBytes += size;
}

// One spare buffer of the size out of the pool; a size without any leaves the pool's table (a
// point cloud brings a new size with nearly every value).
function takeSpare(bytes: number): ArrayBuffer | undefined {
  const list = spare.get(bytes);
  const b = list?.pop();
  if (list && list.length === 0) spare.delete(bytes);
  if (b) spareBytes -= bytes;
  return b;
}

function buffer(bytes: number): ArrayBuffer {
  return takeSpare(bytes) ?? new ArrayBuffer(bytes);
}

// Component names and shapes come again in every message of a stream, and the page holds thousands
// of values of each: one copy of each name and shape serves them all (fewer objects for the
// collector to walk). Shapes are never changed once read.
const MAX_SHARED = 4096;
const names = new Map<string, string>();
const shapes = new Map<string, number[]>();

function shared<T>(table: Map<string, T>, key: string, value: T): T {
  const had = table.get(key);
  if (had !== undefined) return had;
  if (table.size < MAX_SHARED) table.set(key, value);
  return value;
}

// `count` elements of the type in the buffer from the byte offset, as an array of that type.
export function elementsIn(type: Exclude<ElementType, "text">, buf: ArrayBuffer, byteOffset: number, count: number): Elements {
  switch (type) {
    case "u8":
    case "bool":
      return new Uint8Array(buf, byteOffset, count);
    case "u16": return new Uint16Array(buf, byteOffset, count);
    case "u32": return new Uint32Array(buf, byteOffset, count);
    case "u64": return new BigUint64Array(buf, byteOffset, count);
    case "i64": return new BigInt64Array(buf, byteOffset, count);
    case "f32": return new Float32Array(buf, byteOffset, count);
    case "f64": return new Float64Array(buf, byteOffset, count);
  }
}

export function elementSize(type: Exclude<ElementType, "text">): number {
  return ELEMENT_SIZE[type];
}

// A copy of the blob in an array of its element type (a blob inside the message need not be
// aligned). Our data is little-endian, as is every browser we run on.
function elements(type: Exclude<ElementType, "text">, blob: Uint8Array): Elements {
  const buf = buffer(blob.length);
  new Uint8Array(buf).set(blob);
  return elementsIn(type, buf, 0, blob.length / ELEMENT_SIZE[type]);
}

class Malformed extends Error {}

// One decoder for every head (the page reads on one thread); invalid UTF-8 throws.
const HEAD_TEXT = new TextDecoder("utf-8", { fatal: true });
const KINDS: readonly MessageKind[] = ["recording", "data", "chunk", "layout", "activate"];

function text(j: Record<string, unknown>, key: string): string {
  const v = j[key];
  if (typeof v !== "string") throw new Malformed(`"${key}" is not a text`);
  return v;
}
function flag(j: Record<string, unknown>, key: string): boolean {
  const v = j[key];
  if (typeof v !== "boolean") throw new Malformed(`"${key}" is not true or false`);
  return v;
}
function whole(v: unknown, what: string): number {
  if (typeof v !== "number" || !Number.isInteger(v) || v < 0) throw new Malformed(`${what} is not a whole number`);
  return v;
}
function timelineKind(v: unknown): TimelineKind {
  if (v !== "duration" && v !== "timestamp") throw new Malformed("a time type is neither duration nor timestamp");
  return v;
}

// One whole message: bytes after its u32 length.
export function decodeMessage(body: Uint8Array): Message {
  if (body.length < 4) throw new Malformed("a message without a head");
  const headLength = u32(body, 0);
  if (4 + headLength > body.length) throw new Malformed("the head runs past the message");
  const head = JSON.parse(HEAD_TEXT.decode(body.subarray(4, 4 + headLength)));
  if (typeof head !== "object" || head === null || Array.isArray(head)) throw new Malformed("the head is not an object");
  const blobs: Uint8Array[] = [];
  for (let at = 4 + headLength; at < body.length;) {
    if (at + 4 > body.length) throw new Malformed("a blob length runs past the message");
    const n = u32(body, at);
    if (at + 4 + n > body.length) throw new Malformed("a blob runs past the message");
    blobs.push(body.subarray(at + 4, at + 4 + n));
    at += 4 + n;
  }
  const used = new Set<number>();
  const blob = (v: unknown): Uint8Array => {
    const i = whole(v, "a blob index");
    if (i >= blobs.length || used.has(i)) throw new Malformed("a blob index is out of range or used twice");
    used.add(i);
    return blobs[i];
  };

  const kind = head.kind as MessageKind;
  if (!KINDS.includes(kind)) throw new Malformed("unknown message kind");
  const sentUs = whole(head.sent_us, "sent_us");
  if (!Array.isArray(head.components)) throw new Malformed('"components" is not a list');
  const components: Component[] = head.components.map((c: Record<string, unknown>) => {
    const name = text(c, "name");
    const type = text(c, "type") as ElementType;
    if (!Array.isArray(c.shape) || c.shape.length === 0) throw new Malformed(`component ${name} has no valid shape`);
    const dims = c.shape.map((d: unknown) => whole(d, "a dimension"));
    const shape = shared(shapes, dims.join(","), dims);
    const count = shape.reduce((a: number, b: number) => a * b, 1);
    if (type === "text") {
      if (!Array.isArray(c.texts) || c.texts.length !== count || !c.texts.every((t) => typeof t === "string")) {
        throw new Malformed(`component ${name} does not match its shape`);
      }
      return { name: shared(names, name, name), type, shape, texts: c.texts as string[] };
    }
    if (!(type in ELEMENT_SIZE)) throw new Malformed(`component ${name} has an unknown type`);
    const b = blob(c.blob);
    if (b.length !== count * ELEMENT_SIZE[type]) throw new Malformed(`component ${name} does not match its shape`);
    return { name: shared(names, name, name), type: shared(names, type, type) as ElementType, shape, values: elements(type, b) };
  });

  const m: Message = { kind, sentUs, components };
  switch (kind) {
    case "recording":
      m.applicationId = text(head, "application_id");
      m.recordingId = text(head, "recording_id");
      break;
    case "data":
      m.entity = text(head, "entity");
      m.isStatic = flag(head, "static");
      m.times = [];
      if (!m.isStatic) {
        if (!Array.isArray(head.times)) throw new Malformed('"times" is not a list');
        m.times = head.times.map((t: Record<string, unknown>) => ({ timeline: text(t, "timeline"), type: timelineKind(t.type), ns: BigInt(text(t, "ns")) }));
      }
      break;
    case "chunk": {
      m.entity = text(head, "entity");
      m.rows = whole(head.rows, "rows");
      const tc = head.time_column as Record<string, unknown> | undefined;
      if (tc !== undefined) {
        const values = elements("i64", blob(tc.blob)) as BigInt64Array;
        if (values.length !== m.rows) throw new Malformed("chunk time column does not have one value per row");
        m.timeColumn = { timeline: text(tc, "timeline"), type: timelineKind(tc.type), values };
      }
      m.isStatic = m.timeColumn === undefined;
      break;
    }
    case "layout":
      m.entity = text(head, "entity");
      m.layout = text(head, "layout");
      m.isStatic = true;
      break;
    case "activate":
      m.layout = text(head, "layout");
      m.active = flag(head, "active");
      m.makeDefault = flag(head, "default");
      break;
  }
  if (used.size !== blobs.length) throw new Malformed("a blob no component uses");
  return m;
}

// Reads a byte stream in pieces: the preamble, then whole messages. Once it has met bytes it
// cannot read it stops for good (`error`).
export class StreamReader {
  private buf = new Uint8Array(0);
  private start = 0;
  private end = 0;
  private preambleRead = false;
  error: string | null = null;

  feed(bytes: Uint8Array): void {
    if (this.error) return;
    if (this.end + bytes.length > this.buf.length) {
      const live = this.end - this.start;
      const next = live + bytes.length > this.buf.length ? new Uint8Array(Math.max(2 * this.buf.length, live + bytes.length, 65536)) : this.buf;
      next.set(this.buf.subarray(this.start, this.end), 0);
      this.buf = next;
      this.start = 0;
      this.end = live;
    }
    this.buf.set(bytes, this.end);
    this.end += bytes.length;
  }

  buffered(): number {
    return this.end - this.start;
  }

  next(): Message | null {
    if (this.error) return null;
    if (!this.preambleRead) {
      if (this.buffered() < 8) return null;
      for (let i = 0; i < 4; ++i) {
        if (this.buf[this.start + i] !== MAGIC[i]) return this.fail("the stream does not open with the preamble");
      }
      const v = u32(this.buf, this.start + 4);
      if (v !== FORMAT_VERSION) return this.fail(`format version ${v} is not supported`);
      this.start += 8;
      this.preambleRead = true;
    }
    if (this.buffered() < 4) return null;
    const total = u32(this.buf, this.start);
    if (total < 4 || total > MAX_MESSAGE_BYTES) return this.fail(`a message length of ${total} bytes`);
    if (this.buffered() < 4 + total) return null;
    const body = this.buf.subarray(this.start + 4, this.start + 4 + total);
    try {
      const m = decodeMessage(body);
      this.start += 4 + total;
      return m;
    } catch (e) {
      return this.fail(e instanceof Error ? e.message : String(e));
    }
  }

  private fail(why: string): null {
    this.error = why;
    return null;
  }
}

// A whole encoded stream, as the fixture files hold it.
export function decodeStream(bytes: Uint8Array): Message[] {
  const r = new StreamReader();
  r.feed(bytes);
  const out: Message[] = [];
  for (let m = r.next(); m; m = r.next()) out.push(m);
  if (r.error) throw new Error(r.error);
  if (r.buffered() !== 0) throw new Error("the stream ends inside a message");
  return out;
}
