// The page's reader against the C++ reader: every fixture stream read value for value as the
// C++ side wrote it into the golden JSON, whole and fed a few bytes at a time.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { StreamReader, type Message } from "../src/format.js";
import { GOLDEN, fixture } from "./fixtures.js";

function asJson(messages: Message[]): unknown {
  return messages.map((m) => {
    const j: Record<string, unknown> = { kind: m.kind, sent_us: m.sentUs };
    switch (m.kind) {
      case "recording":
        Object.assign(j, { application_id: m.applicationId, recording_id: m.recordingId });
        break;
      case "data":
        Object.assign(j, { entity: m.entity, static: m.isStatic, times: m.times!.map((t) => ({ timeline: t.timeline, type: t.type, ns: t.ns.toString() })) });
        break;
      case "chunk":
        Object.assign(j, { entity: m.entity, rows: m.rows });
        if (m.timeColumn) j.time_column = { timeline: m.timeColumn.timeline, type: m.timeColumn.type, values: [...m.timeColumn.values].map(String) };
        break;
      case "layout":
        Object.assign(j, { entity: m.entity, layout: m.layout });
        break;
      case "activate":
        Object.assign(j, { layout: m.layout, active: m.active, default: m.makeDefault });
        break;
    }
    j.components = m.components.map((c) => {
      const cj: Record<string, unknown> = { name: c.name, type: c.type, shape: c.shape };
      if (c.type === "text") cj.texts = c.texts;
      else cj.values = Array.from(c.values as ArrayLike<number | bigint>).map((v) => (typeof v === "bigint" ? v.toString() : Number.isNaN(v) ? null : v));
      return cj;
    });
    return j;
  });
}

for (const name of ["small_scene", "hand_layout", "hand_pose_layout", "glove_layout"]) {
  test(`${name}: the page reads what the C++ reader reads`, () => {
    const expected = JSON.parse(readFileSync(join(GOLDEN, `${name}.json`), "utf8"));
    const whole = fixture(`${name}.zvln`);
    assert.deepEqual(asJson(whole), expected);

    const bytes = new Uint8Array(readFileSync(join(GOLDEN, `${name}.zvln`)));
    const r = new StreamReader();
    const pieces: Message[] = [];
    for (let at = 0; at < bytes.length; at += 7) {
      r.feed(bytes.subarray(at, at + 7));
      for (let m = r.next(); m; m = r.next()) pieces.push(m);
    }
    assert.equal(r.error, null);
    assert.equal(r.buffered(), 0);
    assert.deepEqual(asJson(pieces), expected);
  });
}

test("a stream that does not open with the preamble, or breaks later, stops the reader", () => {
  const r = new StreamReader();
  r.feed(new TextEncoder().encode("HTTP/1.1 200 OK"));
  assert.equal(r.next(), null);
  assert.equal(r.error, "the stream does not open with the preamble");

  const bytes = new Uint8Array(readFileSync(join(GOLDEN, "small_scene.zvln")));
  const broken = bytes.slice();
  broken[8 + 4 + 4] = "[".charCodeAt(0); // the first head no longer opens with "{"
  const b = new StreamReader();
  b.feed(broken);
  assert.equal(b.next(), null);
  assert.notEqual(b.error, null);
  b.feed(bytes);
  assert.equal(b.next(), null, "nothing is read after a failure");
});
