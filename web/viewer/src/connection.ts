// Reads the data server's stream with a streaming fetch (GET only) and hands each message on.
// After the stream ends or fails it reconnects with back-off; each connection starts with the
// server's replay, so the page clears its state first and nothing is applied twice.

import { StreamReader, type Message } from "./format.js";

const FIRST_RETRY_MS = 250;
const LAST_RETRY_MS = 5000;

// "velna+http://host:port/proxy" is read over plain HTTP.
export function streamUrl(url: string): string {
  return url.startsWith("velna+http://") ? "http://" + url.slice("velna+http://".length) : url;
}

// Size of the buffer the stream is read into.
const READ_BYTES = 256 * 1024;

// Reads the body into one buffer of ours again and again where the browser lets us: a stream of tens
// of megabytes a second in buffers of its own leaves them to the collector faster than it frees
// them. Null at the end of the body.
function bytesOf(body: ReadableStream<Uint8Array>): () => Promise<Uint8Array | null> {
  let byob: ReadableStreamBYOBReader | null = null;
  try {
    byob = body.getReader({ mode: "byob" });
  } catch {
    byob = null;
  }
  if (!byob) {
    const plain = body.getReader();
    return async () => {
      const { value, done } = await plain.read();
      return done ? null : value;
    };
  }
  const r = byob;
  let buf = new ArrayBuffer(READ_BYTES);
  return async () => {
    const { value, done } = await r.read(new Uint8Array(buf));
    if (done || !value) return null;
    buf = value.buffer as ArrayBuffer; // handed back to us, filled
    return value;
  };
}

export interface ConnectionEvents {
  onConnect(): void; // a new stream begins: forget what the last one gave
  onMessage(m: Message): void;
  onState(state: string): void;
}

export function connect(url: string, events: ConnectionEvents): () => void {
  let stopped = false;
  let retry = FIRST_RETRY_MS;
  let controller: AbortController | null = null;

  const run = async () => {
    while (!stopped) {
      controller = new AbortController();
      let gotAny = false;
      try {
        events.onState("connecting");
        const res = await fetch(streamUrl(url), { method: "GET", cache: "no-store", signal: controller.signal });
        if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
        events.onConnect();
        events.onState("connected");
        const reader = new StreamReader();
        const body = bytesOf(res.body);
        for (;;) {
          const value = await body();
          if (!value) break;
          reader.feed(value);
          for (let m = reader.next(); m; m = reader.next()) {
            gotAny = true;
            events.onMessage(m);
          }
          if (reader.error) throw new Error(`unreadable stream: ${reader.error}`);
        }
        events.onState("stream ended");
      } catch (e) {
        if (stopped) return;
        events.onState(`disconnected (${e instanceof Error ? e.message : String(e)})`);
      }
      if (gotAny) retry = FIRST_RETRY_MS;
      await new Promise((r) => setTimeout(r, retry));
      retry = Math.min(2 * retry, LAST_RETRY_MS);
    }
  };
  void run();
  return () => {
    stopped = true;
    controller?.abort();
  };
}
