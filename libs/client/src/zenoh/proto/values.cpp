/*
 * Reads and writes the extension chain and the values that several messages share. Readers note a
 * fault in the Reader and still return a value, so callers check the reader, not the result.
 * Values carried inside an extension are parsed by a second reader limited to its bytes, through
 * read_inside. Their writers put the length first, so each length sum must match the bytes written
 * after it.
 */
#include "parts.hpp"

namespace zarn::client::zenoh::proto::detail {

Ext read_ext(Reader& r) {
  Ext e;
  const std::uint8_t h = r.u8("extension");
  // Only the bit for more is removed. The mandatory bit and the encoding stay, so the key compares
  // directly with the ext::key constants, and a known identifier in another encoding does not
  // match.
  e.key = h & 0x7f;
  e.more = has(h, ext::kMore);
  switch (h & ext::kEncMask) {
    case ext::kUnit: break;
    case ext::kZ64: e.z64 = r.zint("extension"); break;
    case ext::kZBuf: e.zbuf = r.zbytes("extension"); break;
    default: r.fail(Fault::BadValue, "extension"); break;
  }
  return e;
}

void unknown_ext(Reader& r, const Ext& e) {
  // The key still holds the mandatory bit. Otherwise there is nothing to do, as read_ext has
  // already consumed the body.
  if (has(e.key, ext::kMandatory)) r.fail(Fault::UnknownMandatoryExtension, "extension");
}

void skip_exts(Reader& r, bool present) {
  while (present && r.ok()) {
    const Ext e = read_ext(r);
    unknown_ext(r, e);
    present = e.more;
  }
}

void write_unit(Writer& w, std::uint8_t key, bool more) { w.u8(static_cast<std::uint8_t>(key | (more ? ext::kMore : 0))); }
void write_z64(Writer& w, std::uint8_t key, std::uint64_t v, bool more) {
  write_unit(w, key, more);
  w.zint(v);
}
void write_zbuf(Writer& w, std::uint8_t key, View v, bool more) {
  write_unit(w, key, more);
  w.zbytes(v);
}

void write_zid_flags(Writer& w, const Zid& z, std::uint8_t low_bits) {
  // The length is stored less one, so that 1 to 16 fits four bits: 16 bytes gives 0xf0. An empty
  // identifier has no form here.
  w.u8(static_cast<std::uint8_t>(((z.size - 1) << 4) | low_bits));
  w.bytes(z.view());
}

Zid read_zid(Reader& r, std::uint8_t flags_byte, const char* field) {
  // Undoes write_zid_flags: 0x30 means four bytes. The low bits are left to the caller.
  return Zid::of(r.take(1 + (flags_byte >> 4), field));
}

// The 1 is the length byte before the identifier. This must agree with write_timestamp, as
// write_network_exts sends the sum first.
std::size_t timestamp_len(const Timestamp& t) { return zint_len(t.time) + 1 + t.id.size; }

void write_timestamp(Writer& w, const Timestamp& t) {
  w.zint(t.time);
  w.zbytes(t.id.view());
}

Timestamp read_timestamp(Reader& r) {
  Timestamp t;
  t.time = r.zint("timestamp");
  const auto n = r.zint("timestamp_id", 8);
  // Unlike the nibble form, this length is a whole number and can be 0 or above 16, so it is
  // checked.
  if (r.ok() && (n == 0 || n > 16)) r.fail(Fault::BadValue, "timestamp_id");
  t.id = Zid::of(r.take(n, "timestamp_id"));
  return t;
}

namespace {
constexpr std::uint32_t kSchemaFlag = 0x01;
}

std::size_t encoding_len(const Encoding& e) {
  return zint_len((std::uint64_t{e.id} << 1) | (e.schema ? 1 : 0)) + (e.schema ? 1 + e.schema->size() : 0);
}

void write_encoding(Writer& w, const Encoding& e) {
  // The lowest bit tells whether a schema follows: id 5 goes out as 11 with a schema and 10
  // without.
  w.zint((std::uint64_t{e.id} << 1) | (e.schema ? kSchemaFlag : 0));
  if (e.schema) w.zbytes(*e.schema);
}

Encoding read_encoding(Reader& r) {
  Encoding e;
  const auto v = r.zint("encoding", 32);
  e.id = static_cast<std::uint32_t>(v >> 1);
  if (v & kSchemaFlag) e.schema = r.zbytes("encoding_schema", 8);
  return e;
}

void write_source_info(Writer& w, std::uint8_t key, const SourceInfo& s, bool more) {
  write_unit(w, key, more);
  // The 1 is the byte holding the identifier's length. With 16 identifier bytes and one byte for
  // each number the total is 19.
  w.zint(1 + s.zid.size + zint_len(s.eid) + zint_len(s.sn));
  write_zid_flags(w, s.zid, 0);
  w.zint(s.eid);
  w.zint(s.sn);
}

SourceInfo read_source_info(Reader& outer, View zbuf) {
  return read_inside(outer, zbuf, [](Reader& r) {
    SourceInfo s;
    s.zid = read_zid(r, r.u8("source_info"), "source_info");
    s.eid = static_cast<std::uint32_t>(r.zint("source_info", 32));
    s.sn = static_cast<std::uint32_t>(r.zint("source_info", 32));
    return s;
  });
}

void write_entity_id(Writer& w, std::uint8_t key, const EntityGlobalId& e, bool more) {
  write_unit(w, key, more);
  w.zint(1 + e.zid.size + zint_len(e.eid));
  write_zid_flags(w, e.zid, 0);
  w.zint(e.eid);
}

EntityGlobalId read_entity_id(Reader& outer, View zbuf) {
  return read_inside(outer, zbuf, [](Reader& r) {
    EntityGlobalId e;
    e.zid = read_zid(r, r.u8("responder_id"), "responder_id");
    e.eid = static_cast<std::uint32_t>(r.zint("responder_id", 32));
    return e;
  });
}

WireExpr read_wire_expr(Reader& r, bool named, bool sender_mapping) {
  WireExpr k;
  k.scope = static_cast<std::uint16_t>(r.zint("key_scope", 16));
  if (named) k.suffix = r.ztext("key_suffix", 16);
  k.sender_mapping = sender_mapping;
  return k;
}

// Whether there is a suffix, and whose mapping applies, is not written here; read_wire_expr gets
// both as arguments, so the caller's header must carry them.
void write_wire_expr(Writer& w, const WireExpr& k) {
  w.zint(k.scope);
  if (k.suffix) w.ztext(*k.suffix);
}

namespace {
constexpr std::uint8_t kQoS = ext::key(0x1, false, ext::kZ64);
constexpr std::uint8_t kTimestamp = ext::key(0x2, false, ext::kZBuf);
constexpr std::uint8_t kNodeId = ext::key(0x3, true, ext::kZ64);
}  // namespace

// Reports an unknown key instead of refusing it, so a caller can try its own extensions before
// unknown_ext.
bool take_network_ext(Reader& r, const Ext& e, NetworkExts& x) {
  switch (e.key) {
    case kQoS: x.qos = e.z64; return true;
    case kTimestamp: x.timestamp = read_inside(r, e.zbuf, read_timestamp); return true;
    case kNodeId: x.node_id = e.z64; return true;
    default: return false;
  }
}

NetworkExts read_network_exts(Reader& r, bool present) {
  NetworkExts x;
  while (present && r.ok()) {
    const Ext e = read_ext(r);
    if (!take_network_ext(r, e, x)) unknown_ext(r, e);
    present = e.more;
  }
  return x;
}

std::size_t network_ext_count(const NetworkExts& e) {
  return (e.qos ? 1 : 0) + (e.timestamp ? 1 : 0) + (e.node_id ? 1 : 0);
}

void write_network_exts(Writer& w, const NetworkExts& e, std::size_t after) {
  // Here after is how many extensions the caller writes next. With only qos set and after 1, qos
  // still says more follow.
  std::size_t n = network_ext_count(e) + after;
  if (e.qos) write_z64(w, kQoS, *e.qos, --n != 0);
  if (e.timestamp) {
    write_unit(w, kTimestamp, --n != 0);
    w.zint(timestamp_len(*e.timestamp));
    write_timestamp(w, *e.timestamp);
  }
  if (e.node_id) write_z64(w, kNodeId, *e.node_id, --n != 0);
}

}  // namespace zarn::client::zenoh::proto::detail
