#pragma once
// Encoding and decoding of every message. An encoder appends to a buffer; a decoder reads one
// message from a reader and leaves the reader's fault set when the bytes are malformed (the
// returned value is then meaningless). Decoded byte strings are views into the reader's bytes.

#include "zarn/client/zenoh/proto/network.hpp"
#include "zarn/client/zenoh/proto/scouting.hpp"
#include "zarn/client/zenoh/proto/transport.hpp"

namespace zarn::client::zenoh::proto {

void encode(Writer& w, const ScoutingMessage& m);
void encode(Writer& w, const TransportMessage& m);  // a Frame's body is written as it is
void encode(Writer& w, const NetworkMessage& m);
void encode(Writer& w, const WireExpr& k);

ScoutingMessage decode_scouting(Reader& r);
// A Frame's body is the rest of the reader's bytes, left unread (read it with next_network).
TransportMessage decode_transport(Reader& r);
NetworkMessage decode_network(Reader& r);
// The same into a message kept by the caller, so that a PUSH is filled in place.
void decode_network(Reader& r, NetworkMessage& out);
// Inside a frame: the next network message, or none when the frame's messages end (the reader is
// then at the next transport message or at the end of the batch) or when it is malformed (the
// reader's fault is then set).
std::optional<NetworkMessage> next_network(Reader& r);
bool next_network(Reader& r, NetworkMessage& out);

// Messages by name, for errors and logs ("PUSH", "INIT").
const char* name_of(const TransportMessage& m);
const char* name_of(const NetworkMessage& m);

}  // namespace zarn::client::zenoh::proto
