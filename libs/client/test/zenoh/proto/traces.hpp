#pragma once
// The recorded traces of a real Zenoh 1.x peer (traces/README.md): their chunks, each direction's
// bytes as one stream, and every message decoded from them.

#include <deque>
#include <string>
#include <vector>

#include "zarn/client/zenoh/proto/codec.hpp"

namespace zarn::client::zenoh::proto::test {

struct Chunk {
  double t_ms = 0;
  bool to_listener = true;  // connector->listener
  Buffer bytes;
};

struct Trace {
  std::vector<Chunk> chunks;
  // The bytes one side sent, in order.
  Buffer stream(bool to_listener) const;
};

// traces/<name>.json; a missing or unreadable file fails the test that asks.
Trace load_trace(const std::string& name);

// Every message of one direction's stream.
struct Walk {
  std::vector<Buffer> batches;                 // each batch, without its length
  std::vector<TransportMessage> transport;     // FRAME and FRAGMENT included, in order
  std::vector<NetworkMessage> network;         // in FRAMEs and reassembled from FRAGMENTs, in order
  std::vector<bool> network_reliable;
  std::deque<Buffer> joined;                   // the reassembled messages the views above point into
  std::string error;                           // the first fault, empty when none
};
Walk walk_stream(View stream);

}  // namespace zarn::client::zenoh::proto::test
