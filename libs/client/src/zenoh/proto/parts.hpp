#pragma once
// What the message codecs share: the extension reader and the codecs of the values inside messages.

#include "zarn/client/zenoh/proto/codec.hpp"

namespace zarn::client::zenoh::proto::detail {

inline constexpr std::uint8_t kFlagZ = 0x80;  // in every header: extensions follow
inline constexpr std::uint8_t kMidMask = 0x1f;
constexpr bool has(std::uint8_t header, std::uint8_t flag) { return (header & flag) != 0; }

struct Ext {
  std::uint8_t key = 0;  // identifier, mandatory bit and encoding
  bool more = false;
  std::uint64_t z64 = 0;
  View zbuf;
};
// One extension; a reserved encoding is refused.
Ext read_ext(Reader& r);
// An extension this message does not know: skipped, or refused when its sender marked it mandatory.
void unknown_ext(Reader& r, const Ext& e);
// Reads every extension, none of which this message knows.
void skip_exts(Reader& r, bool present);

// Extension writers; `more` sets the header's Z bit.
void write_unit(Writer& w, std::uint8_t key, bool more);
void write_z64(Writer& w, std::uint8_t key, std::uint64_t v, bool more);
void write_zbuf(Writer& w, std::uint8_t key, View v, bool more);

// Values inside messages. The readers take their fields' names for errors.
void write_zid_flags(Writer& w, const Zid& z, std::uint8_t low_bits);  // |zid_len|low| then the bytes
Zid read_zid(Reader& r, std::uint8_t flags_byte, const char* field);    // length from the flags' high nibble

std::size_t timestamp_len(const Timestamp& t);
void write_timestamp(Writer& w, const Timestamp& t);
Timestamp read_timestamp(Reader& r);

std::size_t encoding_len(const Encoding& e);
void write_encoding(Writer& w, const Encoding& e);
Encoding read_encoding(Reader& r);

void write_source_info(Writer& w, std::uint8_t key, const SourceInfo& s, bool more);
SourceInfo read_source_info(Reader& r, View zbuf);
void write_entity_id(Writer& w, std::uint8_t key, const EntityGlobalId& e, bool more);
EntityGlobalId read_entity_id(Reader& r, View zbuf);

// A wire expression's scope and, when the header says so, its suffix.
WireExpr read_wire_expr(Reader& r, bool named, bool sender_mapping);
void write_wire_expr(Writer& w, const WireExpr& k);

// The extensions shared by network messages; an unknown one is skipped or refused.
NetworkExts read_network_exts(Reader& r, bool present);
// Takes one of those extensions into x; false when it is none of them.
bool take_network_ext(Reader& r, const Ext& e, NetworkExts& x);
std::size_t network_ext_count(const NetworkExts& e);
void write_network_exts(Writer& w, const NetworkExts& e, std::size_t after);

void read_push_body(Reader& r, PushBody& out);
void write_push_body(Writer& w, const PushBody& b);
Query read_query(Reader& r);
void write_query(Writer& w, const Query& q);
ResponseBody read_response_body(Reader& r);
void write_response_body(Writer& w, const ResponseBody& b);

// Runs a reader over one extension's bytes as part of this message, and carries its fault back.
template <class F>
auto read_inside(Reader& outer, View zbuf, F&& f) {
  Reader in(zbuf, outer.message());
  auto v = f(in);
  if (!in.ok()) outer.fail(*in.error());
  return v;
}

}  // namespace zarn::client::zenoh::proto::detail
