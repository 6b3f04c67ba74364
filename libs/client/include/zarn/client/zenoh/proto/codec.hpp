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

namespace detail {
// Whether a PUSH has extensions, a PUT options: tested together, without a branch for each.
ZARN_ZENOH_HOT bool has_exts(const NetworkExts& e) {
  return (int{e.qos.has_value()} | int{e.timestamp.has_value()} | int{e.node_id.has_value()}) != 0;
}
ZARN_ZENOH_HOT bool has_options(const Put& p) {
  return (int{p.timestamp.has_value()} | int{p.encoding.has_value()} | int{p.source.has_value()} |
          int{p.attachment.has_value()}) != 0;
}

bool next_network_any(Reader& r, NetworkMessage& out);
// Every network message, the plain sample included, written field by field.
void encode_network_any(Writer& w, const NetworkMessage& m);

// The stream of samples, inline: a PUSH without extensions of a PUT without options, written in one
// piece (header, key, PUT header, payload), the same bytes the full encoder gives. False, with
// nothing written, for any other message.
ZARN_ZENOH_HOT bool put_plain_push(Writer& w, const NetworkMessage& m) {
  const Push* push = std::get_if<Push>(&m);
  if (!push) return false;
  const Put* put = std::get_if<Put>(&push->body);
  if (!put || (int{has_exts(push->ext)} | int{has_options(*put)}) != 0) return false;
  const WireExpr& k = push->key;
  const std::size_t n = put->payload.size();
  const std::uint8_t mapping = k.sender_mapping ? 0x40 : 0;
  if (!k.suffix && (k.scope | n) < 0x80) {  // a scope and a length of one byte each, as most samples'
    std::uint8_t* o = w.grow(4 + n);
    o[0] = static_cast<std::uint8_t>(network_id::kPush | mapping);
    o[1] = static_cast<std::uint8_t>(k.scope);
    o[2] = body_id::kPut;
    o[3] = static_cast<std::uint8_t>(n);
    copy_bytes(o + 4, put->payload.data(), n);
    return true;
  }
  const std::size_t suffix = k.suffix ? k.suffix->size() : 0;
  std::uint8_t* o = w.grow(1 + zint_len(k.scope) + (k.suffix ? zint_len(suffix) + suffix : 0) + 1 + zint_len(n) + n);
  *o++ = static_cast<std::uint8_t>(network_id::kPush | (k.suffix ? 0x20 : 0) | mapping);
  o = put_zint(o, k.scope);
  if (k.suffix) {
    o = put_zint(o, suffix);
    copy_bytes(o, reinterpret_cast<const std::uint8_t*>(k.suffix->data()), suffix);
    o += suffix;
  }
  *o++ = body_id::kPut;
  o = put_zint(o, n);
  copy_bytes(o, put->payload.data(), n);
  return true;
}

// The stream of samples, inline: a PUSH (no suffix, no extensions) of a PUT without options, its
// integers short, decoded into a message that holds such a PUSH already. It reads nothing unless
// the whole message is sound; anything else, malformed bytes included, goes to the full decoder,
// which gives the same message or the same fault.
ZARN_ZENOH_HOT bool next_plain_push(Reader& r, NetworkMessage& out) {
  const std::uint8_t* p = r.position();
  const std::size_t n = r.remaining();
  Push* push = std::get_if<Push>(&out);
  if (n < 4 || (p[0] & ~0x40) != network_id::kPush || !push) return false;
  Put* put = std::get_if<Put>(&push->body);
  if (!put) return false;
  std::size_t i = 1;
  const auto short_zint = [&](std::uint32_t& v) {  // one or two bytes, so within every bound
    if (i >= n) return false;
    v = p[i++];
    if (v < 0x80) return true;
    if (i >= n || p[i] >= 0x80) return false;
    v = (v & 0x7f) | (std::uint32_t{p[i++]} << 7);
    return true;
  };
  std::uint32_t scope = 0;
  std::uint32_t len = 0;
  if (!short_zint(scope) || i >= n || p[i++] != body_id::kPut || !short_zint(len) || len > n - i) return false;
  push->key.scope = static_cast<std::uint16_t>(scope);
  push->key.suffix.reset();
  push->key.sender_mapping = (p[0] & 0x40) != 0;
  // Samples follow samples: what the last one left is empty already, which one test finds (each
  // reset alone is a test and a branch of its own).
  if ((int{has_exts(push->ext)} | int{has_options(*put)}) != 0) [[unlikely]] {
    push->ext = {};
    put->timestamp.reset();
    put->encoding.reset();
    put->source.reset();
    put->attachment.reset();
  }
  put->payload = View(p + i, len);
  r.set_message("PUT");
  r.skip(i + len);
  return true;
}
}  // namespace detail

ZARN_ZENOH_HOT void encode(Writer& w, const NetworkMessage& m) {
  if (!detail::put_plain_push(w, m)) detail::encode_network_any(w, m);
}

inline bool next_network(Reader& r, NetworkMessage& out) {
  return detail::next_plain_push(r, out) || detail::next_network_any(r, out);
}

// Messages by name, for errors and logs ("PUSH", "INIT").
const char* name_of(const TransportMessage& m);
const char* name_of(const NetworkMessage& m);

}  // namespace zarn::client::zenoh::proto
