// INIT, OPEN, CLOSE, KEEP_ALIVE, FRAME, FRAGMENT, JOIN and OAM.
#include "parts.hpp"

namespace zarn::client::zenoh::proto {
namespace {

using namespace detail;

// One header bit means different things by message: 0x20 is the ack in INIT but the reliable
// channel in FRAME. Test a flag only once the message id is known.
constexpr std::uint8_t kFlagA = 0x20;  // INIT, OPEN: the ack
constexpr std::uint8_t kFlagS = 0x40;  // INIT, JOIN: sizes follow
constexpr std::uint8_t kFlagT = 0x40;  // OPEN: the lease is in seconds
constexpr std::uint8_t kJoinT = 0x20;  // JOIN: the lease is in seconds
constexpr std::uint8_t kCloseS = 0x20;  // CLOSE: the whole session
constexpr std::uint8_t kFlagR = 0x20;  // FRAME, FRAGMENT: the reliable channel
constexpr std::uint8_t kFlagMore = 0x40;  // FRAGMENT: more pieces follow

namespace init_ext {
constexpr std::uint8_t kQoS = ext::key(0x1, false, ext::kUnit);
// Shares identifier 1 with kQoS; the encoding is part of the key, so the two stay distinct cases
// in the switch of read_init.
constexpr std::uint8_t kQoSLink = ext::key(0x1, false, ext::kZ64);
constexpr std::uint8_t kShm = ext::key(0x2, false, ext::kZBuf);
constexpr std::uint8_t kAuth = ext::key(0x3, false, ext::kZBuf);
constexpr std::uint8_t kMultiLink = ext::key(0x4, false, ext::kZBuf);
constexpr std::uint8_t kLowLatency = ext::key(0x5, false, ext::kUnit);
constexpr std::uint8_t kCompression = ext::key(0x6, false, ext::kUnit);
constexpr std::uint8_t kPatch = ext::key(0x7, false, ext::kZ64);
constexpr std::uint8_t kRegionName = ext::key(0x8, false, ext::kZBuf);
}  // namespace init_ext
namespace open_ext {
constexpr std::uint8_t kQoS = ext::key(0x1, false, ext::kUnit);
constexpr std::uint8_t kShm = ext::key(0x2, false, ext::kZ64);
constexpr std::uint8_t kAuth = ext::key(0x3, false, ext::kZBuf);
constexpr std::uint8_t kMultiLinkSyn = ext::key(0x4, false, ext::kZBuf);
// The ack's form of the same identifier, with no body. read_open maps both forms to one field.
constexpr std::uint8_t kMultiLinkAck = ext::key(0x4, false, ext::kUnit);
constexpr std::uint8_t kLowLatency = ext::key(0x5, false, ext::kUnit);
constexpr std::uint8_t kCompression = ext::key(0x6, false, ext::kUnit);
constexpr std::uint8_t kRemoteBound = ext::key(0x7, false, ext::kZ64);
}  // namespace open_ext
// Marked mandatory, so a reader that passes it to unknown_ext fails instead of skipping it.
constexpr std::uint8_t kFrameQoS = ext::key(0x1, true, ext::kZ64);
constexpr std::uint8_t kFragmentFirst = ext::key(0x2, false, ext::kUnit);
constexpr std::uint8_t kFragmentDrop = ext::key(0x3, false, ext::kUnit);
constexpr std::uint8_t kJoinQoS = ext::key(0x1, true, ext::kZBuf);
constexpr std::uint8_t kJoinShm = ext::key(0x2, true, ext::kZBuf);
constexpr std::uint8_t kJoinPatch = ext::key(0x7, false, ext::kZ64);

WhatAmI read_whatami(Reader& r, std::uint8_t flags) {
  const std::uint8_t w = flags & 0x03;
  if (w == 0x03) r.fail(Fault::BadValue, "whatami");
  return static_cast<WhatAmI>(w);
}

// The batch size is two bytes, low byte first: 0x00 0x80 reads as 32768. It is built only if the
// reader is still good, since a failed take may not hold two bytes to index.
InitSizes read_sizes(Reader& r) {
  InitSizes s;
  s.resolution.bits = r.u8("resolution");
  const View b = r.take(2, "batch_size");
  if (r.ok()) s.batch_size = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return s;
}
void write_sizes(Writer& w, const InitSizes& s) {
  w.u8(s.resolution.bits);
  w.u8(static_cast<std::uint8_t>(s.batch_size & 0xff));
  w.u8(static_cast<std::uint8_t>(s.batch_size >> 8));
}

// Fields are read in the order write_init puts them. The header decides which optional ones exist,
// so a wrong flag would shift everything after it.
Init read_init(Reader& r, std::uint8_t h) {
  Init m;
  m.ack = has(h, kFlagA);
  m.version = r.u8("version");
  const std::uint8_t f = r.u8("zid_len");
  m.whatami = read_whatami(r, f);
  m.zid = read_zid(r, f, "zid");
  if (has(h, kFlagS)) m.sizes = read_sizes(r);
  // In INIT the ack carries the cookie; in OPEN it is the other side, the message without the ack
  // flag.
  if (m.ack) m.cookie = r.zbytes("cookie", 16);
  // The header's Z bit announces the first extension and each extension announces the next. A
  // fault also ends the loop, so a broken chain cannot keep it running.
  for (bool more = has(h, kFlagZ); more && r.ok();) {
    const Ext e = read_ext(r);
    switch (e.key) {
      case init_ext::kQoS: m.ext.qos = true; break;
      case init_ext::kQoSLink: m.ext.qos_link = e.z64; break;
      case init_ext::kShm: m.ext.shm = e.zbuf; break;
      case init_ext::kAuth: m.ext.auth = e.zbuf; break;
      case init_ext::kMultiLink: m.ext.multilink = e.zbuf; break;
      case init_ext::kLowLatency: m.ext.lowlatency = true; break;
      case init_ext::kCompression: m.ext.compression = true; break;
      case init_ext::kPatch: m.ext.patch = e.z64; break;
      case init_ext::kRegionName: m.ext.region_name = e.zbuf; break;
      // An extension without the mandatory bit is dropped here, its body already consumed by
      // read_ext, so the next one starts in the right place.
      default: unknown_ext(r, e); break;
    }
    more = e.more;
  }
  return m;
}

void write_init(Writer& w, const Init& m) {
  const InitExts& x = m.ext;
  // The count is needed before the header, whose Z bit says whether extensions follow. Each write
  // below then takes one off, and what is left tells whether another comes. With only qos and
  // patch set, n is 2: qos is written with more set, patch without. A new extension must be added
  // both here and below, or the chain ends too early or promises one that never comes.
  std::size_t n = (x.qos ? 1 : 0) + (x.qos_link ? 1 : 0) + (x.shm ? 1 : 0) + (x.auth ? 1 : 0) + (x.multilink ? 1 : 0) +
                  (x.lowlatency ? 1 : 0) + (x.compression ? 1 : 0) + (x.patch ? 1 : 0) + (x.region_name ? 1 : 0);
  w.u8(static_cast<std::uint8_t>(transport_id::kInit | (m.ack ? kFlagA : 0) | (m.sizes ? kFlagS : 0) |
                                 (n ? kFlagZ : 0)));
  w.u8(m.version);
  write_zid_flags(w, m.zid, static_cast<std::uint8_t>(m.whatami));
  if (m.sizes) write_sizes(w, *m.sizes);
  if (m.ack) w.zbytes(m.cookie);
  if (x.qos) write_unit(w, init_ext::kQoS, --n != 0);
  if (x.qos_link) write_z64(w, init_ext::kQoSLink, *x.qos_link, --n != 0);
  if (x.shm) write_zbuf(w, init_ext::kShm, *x.shm, --n != 0);
  if (x.auth) write_zbuf(w, init_ext::kAuth, *x.auth, --n != 0);
  if (x.multilink) write_zbuf(w, init_ext::kMultiLink, *x.multilink, --n != 0);
  if (x.lowlatency) write_unit(w, init_ext::kLowLatency, --n != 0);
  if (x.compression) write_unit(w, init_ext::kCompression, --n != 0);
  if (x.patch) write_z64(w, init_ext::kPatch, *x.patch, --n != 0);
  if (x.region_name) write_zbuf(w, init_ext::kRegionName, *x.region_name, --n != 0);
}

// Gives the lease in milliseconds whatever the unit on the wire: 10 with the seconds flag becomes
// 10000, and 1500 without it stays 1500.
std::uint64_t read_lease(Reader& r, bool seconds) {
  const std::uint64_t v = r.zint("lease");
  if (!seconds) return v;
  // Checked before multiplying, because an unsigned product past 64 bits would wrap to a short
  // lease without any error.
  if (v > UINT64_MAX / 1000) {
    r.fail(Fault::PastBound, "lease");
    return 0;
  }
  return v * 1000;
}

Open read_open(Reader& r, std::uint8_t h) {
  Open m;
  m.ack = has(h, kFlagA);
  m.lease_ms = read_lease(r, has(h, kFlagT));
  m.initial_sn = r.zint("initial_sn");
  // Mirrors write_open: the cookie is on the wire only when the ack flag is clear.
  if (!m.ack) m.cookie = r.zbytes("cookie", 16);
  for (bool more = has(h, kFlagZ); more && r.ok();) {
    const Ext e = read_ext(r);
    switch (e.key) {
      case open_ext::kQoS: m.ext.qos = true; break;
      case open_ext::kShm: m.ext.shm = e.z64; break;
      case open_ext::kAuth: m.ext.auth = e.zbuf; break;
      case open_ext::kMultiLinkSyn: m.ext.multilink = e.zbuf; break;
      // The unit has no bytes, so an empty view marks it as present. write_open turns that back
      // into a unit when the message is an ack.
      case open_ext::kMultiLinkAck: m.ext.multilink = View{}; break;
      case open_ext::kLowLatency: m.ext.lowlatency = true; break;
      case open_ext::kCompression: m.ext.compression = true; break;
      case open_ext::kRemoteBound: m.ext.remote_bound = e.z64; break;
      default: unknown_ext(r, e); break;
    }
    more = e.more;
  }
  return m;
}

void write_open(Writer& w, const Open& m) {
  const OpenExts& x = m.ext;
  std::size_t n = (x.qos ? 1 : 0) + (x.shm ? 1 : 0) + (x.auth ? 1 : 0) + (x.multilink ? 1 : 0) + (x.lowlatency ? 1 : 0) +
                  (x.compression ? 1 : 0) + (x.remote_bound ? 1 : 0);
  // Whole seconds are sent as seconds and anything else as milliseconds, so no precision is lost:
  // 10000 goes out as 10 with the flag, 1500 as 1500 without it. The flag and the value must come
  // from the same test, or the reader scales the lease wrongly.
  const bool seconds = m.lease_ms % 1000 == 0;
  w.u8(static_cast<std::uint8_t>(transport_id::kOpen | (m.ack ? kFlagA : 0) | (seconds ? kFlagT : 0) |
                                 (n ? kFlagZ : 0)));
  w.zint(seconds ? m.lease_ms / 1000 : m.lease_ms);
  w.zint(m.initial_sn);
  if (!m.ack) w.zbytes(m.cookie);
  if (x.qos) write_unit(w, open_ext::kQoS, --n != 0);
  if (x.shm) write_z64(w, open_ext::kShm, *x.shm, --n != 0);
  if (x.auth) write_zbuf(w, open_ext::kAuth, *x.auth, --n != 0);
  // Presence and emptiness are separate here: an unset field writes nothing, while a set but empty
  // one still goes out.
  if (x.multilink) {
    // An ack's is a unit: an empty one goes as that, anything else as it came.
    if (m.ack && x.multilink->empty()) write_unit(w, open_ext::kMultiLinkAck, --n != 0);
    else write_zbuf(w, open_ext::kMultiLinkSyn, *x.multilink, --n != 0);
  }
  if (x.lowlatency) write_unit(w, open_ext::kLowLatency, --n != 0);
  if (x.compression) write_unit(w, open_ext::kCompression, --n != 0);
  if (x.remote_bound) write_z64(w, open_ext::kRemoteBound, *x.remote_bound, --n != 0);
}

// The frame's and fragment's extensions: QoS (mandatory), and a fragment's first and drop marks.
void read_channel_exts(Reader& r, bool present, std::optional<std::uint64_t>& qos, Fragment* f) {
  // FRAME passes a null fragment, so the first and drop marks count as unknown there. They are not
  // mandatory, so they are skipped rather than refused.
  while (present && r.ok()) {
    const Ext e = read_ext(r);
    if (e.key == kFrameQoS) qos = e.z64;
    else if (f && e.key == kFragmentFirst) f->first = true;
    else if (f && e.key == kFragmentDrop) f->drop = true;
    else unknown_ext(r, e);
    present = e.more;
  }
}

Join read_join(Reader& r, std::uint8_t h) {
  Join m;
  m.version = r.u8("version");
  const std::uint8_t f = r.u8("zid_len");
  m.whatami = read_whatami(r, f);
  m.zid = read_zid(r, f, "zid");
  if (has(h, kFlagS)) m.sizes = read_sizes(r);
  // JOIN needs its own seconds flag, because the bit OPEN uses for that, 0x40, already says here
  // that sizes follow.
  m.lease_ms = read_lease(r, has(h, kJoinT));
  // The reliable channel's number comes first. Both are called next_sn in errors, so a fault does
  // not tell which one was bad.
  m.next_sn_reliable = r.zint("next_sn");
  m.next_sn_best_effort = r.zint("next_sn");
  for (bool more = has(h, kFlagZ); more && r.ok();) {
    const Ext e = read_ext(r);
    // Known extensions are read past and their contents dropped. They are named because QoS and
    // Shm are mandatory: through unknown_ext, a JOIN carrying either would be refused.
    if (e.key != kJoinQoS && e.key != kJoinShm && e.key != kJoinPatch) unknown_ext(r, e);
    more = e.more;
  }
  return m;
}

// std::visit picks the overload by the message held, so a new alternative in the variant needs one
// here to compile.
struct TransportWriter {
  Writer& w;
  void operator()(const Init& m) { write_init(w, m); }
  void operator()(const Open& m) { write_open(w, m); }
  void operator()(const Close& m) {
    w.u8(static_cast<std::uint8_t>(transport_id::kClose | (m.session ? kCloseS : 0)));
    w.u8(m.reason);
  }
  void operator()(const KeepAlive&) { w.u8(transport_id::kKeepAlive); }
  void operator()(const Frame& m) {
    w.u8(static_cast<std::uint8_t>(transport_id::kFrame | (m.reliable ? kFlagR : 0) | (m.qos ? kFlagZ : 0)));
    w.zint(m.sn);
    // QoS is the only extension a frame is given here, so more is false and the Z bit depends on
    // it alone.
    if (m.qos) write_z64(w, kFrameQoS, *m.qos, false);
    // Written with no length: the reader takes everything left as the body, so nothing can follow
    // a frame in the same batch.
    w.bytes(m.body);
  }
  void operator()(const Fragment& m) {
    // Same countdown as in write_init: counted first for the Z bit, then reduced at each write.
    // The header's own more flag is unrelated; it speaks of further fragments, not extensions.
    std::size_t n = (m.qos ? 1 : 0) + (m.first ? 1 : 0) + (m.drop ? 1 : 0);
    w.u8(static_cast<std::uint8_t>(transport_id::kFragment | (m.reliable ? kFlagR : 0) | (m.more ? kFlagMore : 0) |
                                   (n ? kFlagZ : 0)));
    w.zint(m.sn);
    if (m.qos) write_z64(w, kFrameQoS, *m.qos, --n != 0);
    if (m.first) write_unit(w, kFragmentFirst, --n != 0);
    if (m.drop) write_unit(w, kFragmentDrop, --n != 0);
    // Like a frame's body, the payload has no length and runs to the end of the batch.
    w.bytes(m.payload);
  }
  void operator()(const Join& m) {
    // Same choice of unit as in write_open, but announced with kJoinT.
    const bool seconds = m.lease_ms % 1000 == 0;
    w.u8(static_cast<std::uint8_t>(transport_id::kJoin | (m.sizes ? kFlagS : 0) | (seconds ? kJoinT : 0)));
    w.u8(m.version);
    write_zid_flags(w, m.zid, static_cast<std::uint8_t>(m.whatami));
    if (m.sizes) write_sizes(w, *m.sizes);
    w.zint(seconds ? m.lease_ms / 1000 : m.lease_ms);
    w.zint(m.next_sn_reliable);
    w.zint(m.next_sn_best_effort);
  }
  void operator()(const TransportOam& m) {
    w.u8(transport_id::kOam);
    w.zint(m.id);
  }
};

}  // namespace

// Reads one transport message, chosen by the header's low five bits. The message name is set
// before further reads so that faults carry it. Faults are kept in the reader, so the result
// counts only if the reader is still good; an unknown id returns a KeepAlive merely to have a
// value.
TransportMessage decode_transport(Reader& r) {
  const std::uint8_t h = r.u8("header");
  switch (h & kMidMask) {
    case transport_id::kFrame: {
      r.set_message("FRAME");
      Frame m;
      m.reliable = has(h, kFlagR);
      m.sn = r.zint("sn");
      read_channel_exts(r, has(h, kFlagZ), m.qos, nullptr);
      // A view of the reader's own input, not a copy, so those bytes must outlive the frame.
      m.body = View(r.position(), r.remaining());
      return m;
    }
    case transport_id::kFragment: {
      r.set_message("FRAGMENT");
      Fragment m;
      m.reliable = has(h, kFlagR);
      m.more = has(h, kFlagMore);
      m.sn = r.zint("sn");
      // The fragment itself is passed, so its first and drop marks are set as they are met.
      read_channel_exts(r, has(h, kFlagZ), m.qos, &m);
      m.payload = r.rest();
      return m;
    }
    case transport_id::kKeepAlive:
      r.set_message("KEEP_ALIVE");
      skip_exts(r, has(h, kFlagZ));
      return KeepAlive{};
    case transport_id::kInit: r.set_message("INIT"); return read_init(r, h);
    case transport_id::kOpen: r.set_message("OPEN"); return read_open(r, h);
    case transport_id::kClose: {
      r.set_message("CLOSE");
      Close m;
      m.session = has(h, kCloseS);
      m.reason = r.u8("reason");
      skip_exts(r, has(h, kFlagZ));
      return m;
    }
    case transport_id::kJoin: r.set_message("JOIN"); return read_join(r, h);
    case transport_id::kOam: {
      r.set_message("OAM");
      TransportOam m;
      m.id = static_cast<std::uint16_t>(r.zint("id", 16));
      // The header holds the body's encoding in the same bits as an extension's. The body is read
      // only to get past it, so that the extensions after it are found; its value is not kept.
      switch (h & ext::kEncMask) {
        case ext::kUnit: break;
        case ext::kZ64: r.zint("body"); break;
        case ext::kZBuf: r.zbytes("body"); break;
        default: r.fail(Fault::BadValue, "encoding"); break;
      }
      skip_exts(r, has(h, kFlagZ));
      return m;
    }
    default: r.set_message("TRANSPORT"); r.fail(Fault::BadValue, "header"); return KeepAlive{};
  }
}

void encode(Writer& w, const TransportMessage& m) { std::visit(TransportWriter{w}, m); }

const char* name_of(const TransportMessage& m) {
  // Indexed by the variant's position, so the names must stay in the order of its alternatives,
  // and a new alternative needs its name at the same place.
  static constexpr const char* kNames[] = {"INIT", "OPEN", "CLOSE", "KEEP_ALIVE", "FRAME", "FRAGMENT", "JOIN", "OAM"};
  return kNames[m.index()];
}

}  // namespace zarn::client::zenoh::proto
