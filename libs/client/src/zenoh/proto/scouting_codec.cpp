// SCOUT and HELLO.
#include "parts.hpp"

namespace zarn::client::zenoh::proto {
namespace {

using namespace detail;

namespace scouting_id {
constexpr std::uint8_t kScout = 0x01;
constexpr std::uint8_t kHello = 0x02;
}  // namespace scouting_id
constexpr std::uint8_t kScoutI = 0x08;  // in the what byte: a node identifier follows
constexpr std::uint8_t kHelloL = 0x20;  // locators follow

struct ScoutingWriter {
  Writer& w;
  void operator()(const Scout& m) {
    w.u8(scouting_id::kScout);
    w.u8(m.version);
    // Only three bits go out, so a stray bit 3 cannot announce an identifier that is not written:
    // 0x0f becomes 0x07.
    const std::uint8_t what = m.what & 0x07;
    if (m.zid) {
      // The length shares this byte: a 16-byte identifier with what 1 gives 0xf9.
      write_zid_flags(w, *m.zid, what | kScoutI);
    } else {
      w.u8(what);
    }
  }
  void operator()(const Hello& m) {
    w.u8(static_cast<std::uint8_t>(scouting_id::kHello | (m.locators.empty() ? 0 : kHelloL)));
    w.u8(m.version);
    write_zid_flags(w, m.zid, static_cast<std::uint8_t>(m.whatami));
    // The L flag is clear in this case, so the reader expects no count, not a zero.
    if (m.locators.empty()) return;
    w.zint(m.locators.size());
    for (const auto l : m.locators) w.ztext(l);
  }
};

}  // namespace

// Faults stay in the reader, so a caller must check it before using the returned message. An
// unknown id gives an empty Scout along with the fault.
ScoutingMessage decode_scouting(Reader& r) {
  const std::uint8_t h = r.u8("header");
  switch (h & kMidMask) {
    case scouting_id::kScout: {
      r.set_message("SCOUT");
      Scout m;
      m.version = r.u8("version");
      const std::uint8_t f = r.u8("what");
      m.what = f & 0x07;
      if (has(f, kScoutI)) m.zid = read_zid(r, f, "zid");
      skip_exts(r, has(h, kFlagZ));
      return m;
    }
    case scouting_id::kHello: {
      r.set_message("HELLO");
      Hello m;
      m.version = r.u8("version");
      const std::uint8_t f = r.u8("zid_len");
      // Two bits can hold 3, which is no role; it is refused before the cast result can be used.
      if ((f & 0x03) == 0x03) r.fail(Fault::BadValue, "whatami");
      m.whatami = static_cast<WhatAmI>(f & 0x03);
      m.zid = read_zid(r, f, "zid");
      if (has(h, kHelloL)) {
        const std::uint64_t n = r.zint("locators");
        // Each locator takes at least its length byte: a count past that is not believed.
        if (n > r.remaining()) r.fail(Fault::PastBatch, "locators");
        // Checking the reader ends the loop at the first bad locator, and keeps it from starting
        // when the count was refused.
        for (std::uint64_t i = 0; i < n && r.ok(); ++i) m.locators.push_back(r.ztext("locator", 8));
      }
      skip_exts(r, has(h, kFlagZ));
      return m;
    }
    default: r.set_message("SCOUTING"); r.fail(Fault::BadValue, "header"); return Scout{};
  }
}

void encode(Writer& w, const ScoutingMessage& m) { std::visit(ScoutingWriter{w}, m); }

}  // namespace zarn::client::zenoh::proto
