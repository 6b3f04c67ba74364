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
        const body = res.body.getReader();
        for (;;) {
          const { value, done } = await body.read();
          if (done) break;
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
