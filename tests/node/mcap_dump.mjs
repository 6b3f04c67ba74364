// Reads an MCAP file with the outside reader (indexed and streaming) and prints what it found as JSON,
// so that the C++ tests can compare it with what they wrote. It also checks the file's layout on its
// own: both CRCs, the summary groups and their offsets, every chunk and message index, the metadata
// indexes and the byte-identical summary copies.
//
//   node mcap_dump.mjs FILE            everything (fails on a file the readers reject)
//   node mcap_dump.mjs --many FILE...   everything for each file: {"files": [report or {"error"}...]}
//   node mcap_dump.mjs --summary FILE   the file without message data: schemas, channels, metadata,
//                                     statistics, messages per channel (indexed and streaming) and
//                                     whether log times never decrease in file order; for long recordings
//   node mcap_dump.mjs --partial FILE [CUT...]
//                                     the streaming reader alone, tolerant of a file cut off anywhere;
//                                     with CUTs, once for each prefix of that many bytes
//
// Integers of 64 bits are printed as decimal strings, byte fields as hex.

import { readFile } from "node:fs/promises";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import lz4 from "@foxglove/wasm-lz4";
import zstd from "@foxglove/wasm-zstd";

await lz4.isLoaded;
await zstd.isLoaded;
const decompressHandlers = {
  lz4: (buffer, size) => lz4(buffer, Number(size)),
  zstd: (buffer, size) => zstd.decompress(buffer, Number(size)),
};

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const mapObject = (map) => Object.fromEntries([...map].map(([k, v]) => [String(k), typeof v === "bigint" ? String(v) : v]));

const schemaJson = (s) => ({ id: s.id, name: s.name, encoding: s.encoding, data: hex(s.data) });
const channelJson = (c) => ({
  id: c.id,
  schemaId: c.schemaId,
  topic: c.topic,
  messageEncoding: c.messageEncoding,
  metadata: mapObject(c.metadata),
});
const messageJson = (m) => ({
  channelId: m.channelId,
  sequence: m.sequence,
  logTime: String(m.logTime),
  publishTime: String(m.publishTime),
  data: hex(m.data),
});
const metadataJson = (m) => ({ name: m.name, metadata: mapObject(m.metadata) });
const statisticsJson = (s) =>
  s && {
    messageCount: String(s.messageCount),
    schemaCount: s.schemaCount,
    channelCount: s.channelCount,
    attachmentCount: s.attachmentCount,
    metadataCount: s.metadataCount,
    chunkCount: s.chunkCount,
    messageStartTime: String(s.messageStartTime),
    messageEndTime: String(s.messageEndTime),
    channelMessageCounts: mapObject(s.channelMessageCounts),
  };

// The stream reader over the whole buffer; on a cut-off file it stops where the data ends.
function readStream(bytes, { tolerant }) {
  const reader = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  const out = { header: null, schemas: new Map(), channels: new Map(), messages: [], metadata: [], statistics: null };
  let error = null;
  try {
    reader.append(bytes);
    for (let record; (record = reader.nextRecord()); ) {
      switch (record.type) {
        case "Header": out.header = { profile: record.profile, library: record.library }; break;
        case "Schema": if (!out.schemas.has(record.id)) out.schemas.set(record.id, schemaJson(record)); break;
        case "Channel": if (!out.channels.has(record.id)) out.channels.set(record.id, channelJson(record)); break;
        case "Message": out.messages.push(messageJson(record)); break;
        case "Metadata": out.metadata.push({ ...metadataJson(record), messagesBefore: out.messages.length }); break;
        case "Statistics": out.statistics = statisticsJson(record); break;
        default: break;
      }
    }
  } catch (e) {
    if (!tolerant) throw e;
    error = String(e?.message ?? e);
  }
  return {
    header: out.header,
    schemas: [...out.schemas.values()],
    channels: [...out.channels.values()],
    messages: out.messages,
    metadata: out.metadata,
    statistics: out.statistics,
    done: reader.done(),
    error,
  };
}

async function readIndexed(bytes) {
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const messages = [];
  for await (const m of reader.readMessages({ validateCrcs: true })) messages.push(messageJson(m));
  const metadata = [];
  for await (const m of reader.readMetadata()) metadata.push(metadataJson(m));
  return {
    reader,
    result: {
      header: { profile: reader.header.profile, library: reader.header.library },
      schemas: [...reader.schemasById.values()].sort((a, b) => a.id - b.id).map(schemaJson),
      channels: [...reader.channelsById.values()].sort((a, b) => a.id - b.id).map(channelJson),
      messages,
      metadata,
      statistics: statisticsJson(reader.statistics),
      chunks: reader.chunkIndexes.map((c) => ({
        start: String(c.chunkStartOffset),
        length: String(c.chunkLength),
        messageStartTime: String(c.messageStartTime),
        messageEndTime: String(c.messageEndTime),
        compression: c.compression,
      })),
    },
  };
}

// ---- The layout checks, written from the format alone. ----

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
    t[i] = c >>> 0;
  }
  return t;
})();
function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const MAGIC = [0x89, 0x4d, 0x43, 0x41, 0x50, 0x30, 0x0d, 0x0a];
const OP = { Schema: 0x03, Channel: 0x04, Message: 0x05, Chunk: 0x06, MessageIndex: 0x07, Metadata: 0x0c, DataEnd: 0x0f };

class Fields {
  constructor(bytes, offset = 0) {
    this.b = bytes;
    this.v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.o = offset;
  }
  u8() { return this.b[this.o++]; }
  u16() { const x = this.v.getUint16(this.o, true); this.o += 2; return x; }
  u32() { const x = this.v.getUint32(this.o, true); this.o += 4; return x; }
  u64() { const x = this.v.getBigUint64(this.o, true); this.o += 8; return x; }
  str() { const n = this.u32(); const s = Buffer.from(this.b.subarray(this.o, this.o + n)).toString("utf8"); this.o += n; return s; }
}

// Records laid end to end in [start, end): {op, offset, length (with prefix), body, raw}.
function walk(bytes, start, end, problems, where) {
  const records = [];
  let off = start;
  while (off < end) {
    if (off + 9 > end) { problems.push(`${where}: record prefix cut at ${off}`); break; }
    const op = bytes[off];
    const len = Number(new Fields(bytes, off + 1).u64());
    if (off + 9 + len > end) { problems.push(`${where}: record at ${off} runs past ${end}`); break; }
    records.push({ op, offset: off, length: 9 + len, body: bytes.subarray(off + 9, off + 9 + len), raw: bytes.subarray(off, off + 9 + len) });
    off += 9 + len;
  }
  return records;
}

// Returns the problems found; `chunkMessages` gets the number of messages in each indexed chunk.
function checkLayout(bytes, reader, chunkMessages) {
  const problems = [];
  const n = bytes.length;
  if (!MAGIC.every((b, i) => bytes[i] === b && bytes[n - 8 + i] === b)) problems.push("magic missing at an end");
  const footerAt = n - 8 - 29;
  const footer = new Fields(bytes, footerAt);
  if (footer.u8() !== 0x02 || footer.u64() !== 20n) problems.push("footer is not where it should be");
  const summaryStart = Number(footer.u64());
  const summaryOffsetStart = Number(footer.u64());
  const summaryCrc = footer.u32();

  // Data section: every record up to Data End, and the records inside each chunk.
  const data = walk(bytes, 8, summaryStart || footerAt, problems, "data section");
  const dataEnd = data.find((r) => r.op === OP.DataEnd);
  if (!dataEnd) problems.push("no Data End record");
  else {
    const crc = new Fields(dataEnd.body).u32();
    if (crc === 0 || crc !== crc32(bytes.subarray(0, dataEnd.offset))) problems.push("data section CRC is wrong");
    if (dataEnd.offset + dataEnd.length !== (summaryStart || footerAt)) problems.push("bytes between Data End and the summary");
  }
  const copies = new Map(); // op:id -> raw bytes of the data-section record
  const keep = (r) => { if (r.op === OP.Schema || r.op === OP.Channel) copies.set(`${r.op}:${new Fields(r.body).u16()}`, Buffer.from(r.raw)); };
  data.forEach(keep);

  if (summaryStart === 0) return problems;
  if (summaryCrc === 0 || summaryCrc !== crc32(bytes.subarray(summaryStart, footerAt + 25))) problems.push("summary CRC is wrong");

  // Summary groups: one contiguous run per opcode, each described exactly by one Summary Offset.
  const summaryEnd = summaryOffsetStart || footerAt;
  const summary = walk(bytes, summaryStart, summaryEnd, problems, "summary");
  const offsets = summaryOffsetStart ? walk(bytes, summaryOffsetStart, footerAt, problems, "summary offsets") : [];
  const runs = [];
  for (const r of summary) {
    const last = runs[runs.length - 1];
    if (last && last.op === r.op) last.length += r.length;
    else runs.push({ op: r.op, start: r.offset, length: r.length });
  }
  if (new Set(runs.map((g) => g.op)).size !== runs.length) problems.push("an opcode appears in more than one summary run");
  const described = offsets.map((r) => { const f = new Fields(r.body); return { op: f.u8(), start: Number(f.u64()), length: Number(f.u64()) }; });
  if (JSON.stringify(described) !== JSON.stringify(runs)) problems.push(`summary offsets ${JSON.stringify(described)} do not match the groups ${JSON.stringify(runs)}`);
  for (const r of summary) {
    if (r.op !== OP.Schema && r.op !== OP.Channel) continue;
    const copy = copies.get(`${r.op}:${new Fields(r.body).u16()}`);
    if (!copy || !copy.equals(Buffer.from(r.raw))) problems.push(`summary record at ${r.offset} is not a copy of a data-section record`);
  }

  // Chunks and their message indexes.
  const chunksInData = data.filter((r) => r.op === OP.Chunk).length;
  if (chunksInData !== reader.chunkIndexes.length) problems.push(`${chunksInData} chunks but ${reader.chunkIndexes.length} chunk indexes`);
  for (const ci of reader.chunkIndexes) {
    const at = Number(ci.chunkStartOffset);
    const rec = walk(bytes, at, at + Number(ci.chunkLength), problems, `chunk at ${at}`)[0];
    if (!rec || rec.op !== OP.Chunk || rec.length !== Number(ci.chunkLength)) { problems.push(`chunk index points at no chunk (${at})`); continue; }
    const f = new Fields(rec.body);
    const chunk = { start: f.u64(), end: f.u64(), usize: f.u64(), crc: f.u32(), compression: f.str(), size: f.u64() };
    const stored = rec.body.subarray(f.o, f.o + Number(chunk.size));
    if (chunk.start !== ci.messageStartTime || chunk.end !== ci.messageEndTime || chunk.compression !== ci.compression ||
        chunk.size !== ci.compressedSize || chunk.usize !== ci.uncompressedSize) problems.push(`chunk at ${at} differs from its index`);
    const records = chunk.compression === "" ? stored : decompressHandlers[chunk.compression](stored, chunk.usize);
    if (BigInt(records.length) !== chunk.usize || crc32(records) !== chunk.crc) problems.push(`chunk at ${at}: size or CRC of the records is wrong`);
    const inner = walk(records, 0, records.length, problems, `chunk at ${at}`);
    inner.forEach(keep);
    const messages = new Map(); // offset -> {channel, logTime}
    for (const r of inner.filter((x) => x.op === OP.Message)) {
      const m = new Fields(r.body);
      const channel = m.u16(); m.u32();
      messages.set(r.offset, { channel, logTime: m.u64() });
    }
    chunkMessages.push(messages.size);
    const times = [...messages.values()].map((m) => m.logTime);
    const min = times.reduce((a, b) => (b < a ? b : a), times[0] ?? 0n);
    const max = times.reduce((a, b) => (b > a ? b : a), times[0] ?? 0n);
    if (min !== chunk.start || max !== chunk.end) problems.push(`chunk at ${at}: time range is not the min/max log time`);

    const indexStart = at + rec.length;
    const indexes = walk(bytes, indexStart, indexStart + Number(ci.messageIndexLength), problems, `message indexes at ${indexStart}`);
    const pointed = new Map([...ci.messageIndexOffsets].map(([k, v]) => [k, Number(v)]));
    let entries = 0;
    for (const r of indexes) {
      const m = new Fields(r.body);
      const channel = m.u16();
      if (r.op !== OP.MessageIndex || pointed.get(channel) !== r.offset) problems.push(`message index at ${r.offset} is not where the chunk index says`);
      const count = m.u32() / 16;
      for (let i = 0; i < count; i++) {
        const logTime = m.u64();
        const found = messages.get(Number(m.u64()));
        if (!found || found.channel !== channel || found.logTime !== logTime) problems.push(`message index entry of channel ${channel} points at no such message`);
        entries++;
      }
    }
    if (indexes.length !== pointed.size || entries !== messages.size) problems.push(`chunk at ${at}: message indexes do not cover its messages`);
  }

  for (const mi of reader.metadataIndexes) {
    const at = Number(mi.offset);
    const rec = walk(bytes, at, at + Number(mi.length), problems, `metadata at ${at}`)[0];
    if (!rec || rec.op !== OP.Metadata || rec.length !== Number(mi.length) || new Fields(rec.body).str() !== mi.name) {
      problems.push(`metadata index points at no metadata '${mi.name}' (${at})`);
    }
  }
  return problems;
}

async function readWhole(bytes) {
  const { reader, result } = await readIndexed(bytes);
  const chunkMessages = [];
  const problems = checkLayout(bytes, reader, chunkMessages);
  result.chunks.forEach((c, i) => { c.messages = chunkMessages[i] ?? null; });
  return { indexed: result, stream: readStream(bytes, { tolerant: false }), problems };
}

// What a long recording holds, without its message data.
async function summarise(bytes) {
  const { reader, result } = await readIndexed(bytes);
  const problems = checkLayout(bytes, reader, []);
  const indexedCounts = {};
  for (const m of result.messages) indexedCounts[m.channelId] = (indexedCounts[m.channelId] ?? 0) + 1;
  const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  stream.append(bytes);
  const counts = {};
  let lastLogTime = 0n;
  let logTimesNonDecreasing = true;
  let sequences = 0;
  let sequencesInOrder = true;
  for (let record; (record = stream.nextRecord()); ) {
    if (record.type !== "Message") continue;
    counts[record.channelId] = (counts[record.channelId] ?? 0) + 1;
    if (record.logTime < lastLogTime) logTimesNonDecreasing = false;
    lastLogTime = record.logTime;
    if (record.sequence !== sequences++) sequencesInOrder = false;
  }
  return {
    schemas: result.schemas.map((s) => ({ id: s.id, name: s.name, encoding: s.encoding, data: Buffer.from(s.data, "hex").toString("utf8") })),
    channels: result.channels,
    metadata: result.metadata,
    statistics: result.statistics,
    indexedCounts,
    counts,
    logTimesNonDecreasing,
    sequencesInOrder,
    problems,
  };
}

const args = process.argv.slice(2);
let out;
if (args[0] === "--many") {
  const files = [];
  for (const file of args.slice(1)) {
    try {
      files.push(await readWhole(new Uint8Array(await readFile(file))));
    } catch (e) {
      files.push({ error: String(e?.message ?? e) });
    }
  }
  out = { files };
} else if (args[0] === "--summary") {
  out = await summarise(new Uint8Array(await readFile(args[1])));
} else if (args[0] === "--partial") {
  const bytes = new Uint8Array(await readFile(args[1]));
  const cuts = args.slice(2).map(Number);
  out = cuts.length === 0
    ? { stream: readStream(bytes, { tolerant: true }) }
    : { cuts: cuts.map((cut) => ({ cut, stream: readStream(bytes.subarray(0, cut), { tolerant: true }) })) };
} else {
  out = await readWhole(new Uint8Array(await readFile(args[0])));
}
process.stdout.write(JSON.stringify(out) + "\n");
