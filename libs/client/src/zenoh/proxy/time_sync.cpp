// The device-time exchange with a device that speaks the layer itself: a probe for the device's T2/T3,
// then the new offset applied, committed only on the device's exact "ok".

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/proxy.hpp"

namespace zarn::client::zenoh {
namespace {

// The most, in microseconds, by which wall time and the clock's now() may disagree over one probe.
constexpr std::int64_t kClockJumpUs = 50'000;

// Assembles the bytes by shifts, so the result does not depend on the host's byte order. The
// caller must make sure that at + 8 bytes exist.
std::int64_t read_i64_le(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return static_cast<std::int64_t>(v);
}

Bytes i64_le(std::int64_t v) {
  Bytes out(8);
  const auto u = static_cast<std::uint64_t>(v);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
  return out;
}

// Goes through unsigned arithmetic, where overflow wraps instead of being undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
    // passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

ClientError time_sync_protocol(const ZenohProxyError& e) { return ClientError::with_text(ClientError::Kind::Protocol, e.to_string()); }

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The first reply of one get on the key, or the proxy error that stands for its absence.
std::expected<Sample, ZenohProxyError> first_reply(const ZenohProxy& p, const std::string& key, Bytes payload,
                                                   std::string_view what) {
  // One request without the retry loop of zenoh_proxy_query; a timeout reply is reported like any
  // other error reply.
  auto replies = p.session->get(key, {.payload = std::move(payload)});
  if (!replies) return std::unexpected(ZenohProxyError::query(replies.error().to_string()));
  auto r = replies->blocking_recv();
  if (!r) return std::unexpected(ZenohProxyError::no_reply());
  if (!r->result) {
    return std::unexpected(ZenohProxyError::query(fmt::format("{} error: {}", what, text_of(r->result.error().payload))));
  }
  return std::move(*r->result);
}

}  // namespace

// Two exchanges on the same key: the probe yields t2 and t3, the second sends the corrected
// offset. offset_us is both the current offset and the output, and every failure leaves it as it
// was.
std::expected<ZenohTimeSyncResult, ClientError> zenoh_proxy_time_sync(const ZenohProxy& p, std::int64_t& offset_us) {
  rt::Clock& clock = p.clock ? *p.clock : *rt::SystemClock::instance();
  // Clamped before the cast, so that a huge unsigned time cannot turn negative.
  auto utc = [&] { return static_cast<std::int64_t>(std::min<std::uint64_t>(clock.utc_now_us(), INT64_MAX)); };
  const auto key = time_sync_key_expr(p.sn);

  const std::int64_t t1 = utc();
  const auto started = clock.now();
  auto probe = first_reply(p, key, Bytes{'p', 'r', 'o', 'b', 'e'}, "time probe");
  if (!probe) return std::unexpected(time_sync_protocol(probe.error()));
  // Both reads below need these 16 bytes; anything beyond them is ignored.
  if (probe->payload.size() < 16) {
    return std::unexpected(time_sync_protocol(ZenohProxyError::query(
        fmt::format("time probe: short reply ({} bytes, expected 16)", probe->payload.size()))));
  }
  const std::int64_t t2 = read_i64_le(probe->payload, 0);
  const std::int64_t t3 = read_i64_le(probe->payload, 8);
  const std::int64_t t4 = utc();
  const std::int64_t rtt = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - started).count();

  const std::int64_t utc_delta = t4 - t1;
  // If the wall clock was set during the probe, t1 and t4 no longer share a base and the offset
  // would be wrong. Wall time moving 80,000 us during a 10,000 us round trip leaves a gap of
  // 70,000, which is refused.
  const std::int64_t gap = utc_delta > rtt ? utc_delta - rtt : rtt - utc_delta;
  if (gap > kClockJumpUs) return std::unexpected(ClientError::clock_jump(utc_delta, rtt));

  // Half the difference of the sums compares the midpoints of both sides. With t1 = 1000, t4 =
  // 1400, t2 = 700 and t3 = 900 it is (2400 - 1600) / 2 = 400, which is added to the offset the
  // device already has.
  const std::int64_t delta = wrapping_sub(wrapping_add(t1, t4), wrapping_add(t2, t3)) / 2;
  const std::int64_t next = saturating_add(offset_us, delta);

  auto applied = first_reply(p, key, i64_le(next), "time apply");
  if (!applied) return std::unexpected(time_sync_protocol(applied.error()));
  if (text_of(applied->payload) != "ok") {
    return std::unexpected(time_sync_protocol(ZenohProxyError::query("time apply rejected: " + text_of(applied->payload))));
  }
  offset_us = next;
  return ZenohTimeSyncResult{next, rtt, t4};
}

}  // namespace zarn::client::zenoh
