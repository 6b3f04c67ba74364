/*
 * Reads a recorded trace and decodes one direction of it. load_trace turns the JSON into chunks,
 * Trace::stream joins those of one direction, and walk_stream splits that stream into batches and
 * decodes them. The walk stops at the first fault but keeps what it decoded before. Its messages
 * point into the stream, which must outlive it.
 */
#include "traces.hpp"

#include <fstream>
#include <sstream>

#include "hex.hpp"
#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/client/zenoh/proto/reassembler.hpp"
#include "zarn/nlohmann_json.hpp"

namespace zarn::client::zenoh::proto::test {

Buffer Trace::stream(bool to_listener) const {
  Buffer out;
  for (const auto& c : chunks) {
    if (c.to_listener == to_listener) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
  }
  return out;
}

Trace load_trace(const std::string& name) {
  std::ifstream in(std::string(ZARN_ZENOH_TRACES) + "/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  Trace t;
  // With exceptions off, bad or empty text gives a discarded value, which is not an array, so the
  // trace stays empty.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_array()) return t;
  for (const auto& c : doc) {
    Chunk chunk;
    chunk.t_ms = c.value("t_ms", 0.0);
    chunk.to_listener = c.value("dir", std::string("connector->listener")) == "connector->listener";
    chunk.bytes = hex(c.at("hex").get<std::string>());
    t.chunks.push_back(std::move(chunk));
  }
  return t;
}

Walk walk_stream(View stream) {
  Walk w;
  StreamBatches batches(stream);
  // Reliable and best-effort fragments are joined apart, so pieces of one cannot end up in the
  // other's message.
  Reassembler reliable, best_effort;
  auto keep = [&w](const NetworkMessage& m, bool rel) {
    w.network.push_back(m);
    w.network_reliable.push_back(rel);
  };
  while (auto b = batches.next()) {
    w.batches.emplace_back(b->begin(), b->end());
    Reader r(*b);
    while (r.ok() && !r.empty()) {
      const TransportMessage t = decode_transport(r);
      if (!r.ok()) break;
      w.transport.push_back(t);
      if (const auto* f = std::get_if<Frame>(&t)) {
        while (auto n = next_network(r)) keep(*n, f->reliable);
      } else if (const auto* g = std::get_if<Fragment>(&t)) {
        auto& joiner = g->reliable ? reliable : best_effort;
        auto whole = joiner.push(*g);
        if (!whole) {
          w.error = whole.error().to_string();
          return w;
        }
        if (*whole) {
          // The decoded message points into this buffer. A deque leaves earlier elements in place
          // when it grows.
          const Buffer& kept = w.joined.emplace_back((*whole)->begin(), (*whole)->end());
          Reader jr(kept);
          const auto n = decode_network(jr);
          if (!jr.ok()) {
            w.error = jr.error()->to_string();
            return w;
          }
          keep(n, g->reliable);
        }
      }
    }
    if (!r.ok()) {
      w.error = r.error()->to_string();
      return w;
    }
  }
  if (batches.truncated()) w.error = "stream ends inside a batch";
  return w;
}

}  // namespace zarn::client::zenoh::proto::test
