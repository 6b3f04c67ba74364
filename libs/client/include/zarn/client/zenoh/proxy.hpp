#pragma once
// The client side of a device this process does not hold: one that speaks the publish/subscribe layer
// itself, or one another process shares through its bridge. Each operation is layer traffic on the
// device's keys; payloads come back undecoded and no device state is kept.
//
//   auto p = zenoh_proxy_new(session, "ZH2-0001");              // GET/SET: 1 s, 2 s, 4 s, 5 s
//   auto v = zenoh_proxy_get(p, "/rate/capabilities");           // bytes or ZenohProxyError
//   p.policy = RetryPolicy::fixed(1500); p.retries = 3;          // a copy with its own policy
//
// Every operation blocks its calling thread until the layer answers; callers on a runtime worker wrap
// them in rt::block_in_place (the Zenoh backend does).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/retry.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh {

inline constexpr std::string_view kProxyTarget = "zarn_client::zenoh::proxy";

struct ZenohProxy {
  RetryPolicy policy;
  std::uint32_t retries = 3;  // at most retries + 1 attempts
  std::string sn;             // key-safe
  std::shared_ptr<Session> session;
  std::shared_ptr<rt::Clock> clock;  // null: the system clock (UTC µs and monotonic time)
};

ZenohProxy zenoh_proxy_new(std::shared_ptr<Session> session, std::string_view serial_number);

// The time-out of an attempt (attempt 0 is the first).
inline std::chrono::milliseconds retry_timeout_for_attempt(const RetryPolicy& p, std::uint32_t attempt) {
  return p.wait(attempt);
}

struct ZenohProxyError {
  // Refused: the queryable answered with an error reply (shown as Query is); `reply` holds that reply's text.
  enum class Kind : std::uint8_t { Query, NoReply, Put, Subscribe, Refused };
  Kind kind = Kind::NoReply;
  std::string text;
  std::string reply;

  static ZenohProxyError query(std::string t) { return {Kind::Query, std::move(t), {}}; }
  static ZenohProxyError no_reply() { return {Kind::NoReply, {}, {}}; }
  static ZenohProxyError put(std::string t) { return {Kind::Put, std::move(t), {}}; }
  static ZenohProxyError subscribe(std::string t) { return {Kind::Subscribe, std::move(t), {}}; }
  static ZenohProxyError refused(std::string_view label, std::string reply);
  // A refusal whose reply says the path names no resource ("not_found: <path>").
  bool path_not_found() const { return kind == Kind::Refused && reply.starts_with("not_found:"); }
  std::string to_string() const;
  friend bool operator==(const ZenohProxyError&, const ZenohProxyError&) = default;
};

template <class T>
using ProxyResult = std::expected<T, ZenohProxyError>;

// An error reply whose payload is exactly "Timeout": the layer's mark of an expired get.
bool is_timeout_reply(const Reply& r);

ProxyResult<Bytes> zenoh_proxy_query(const ZenohProxy& p, std::string_view key, std::string_view label,
                                     std::optional<Bytes> payload = std::nullopt);
ProxyResult<Bytes> zenoh_proxy_get(const ZenohProxy& p, std::string_view path);
ProxyResult<Bytes> zenoh_proxy_set(const ZenohProxy& p, std::string_view path, Bytes value);
// A bridge declares no subscriber on a resource (sharing is read-only), so a put nobody matches is
// refused rather than lost.
ProxyResult<void> zenoh_proxy_put(const ZenohProxy& p, std::string_view path, Bytes payload);
ProxyResult<Subscriber> zenoh_proxy_subscribe(const ZenohProxy& p, std::string_view path,
                                              std::function<bool(Sample&)> sink = {});

// Every reply of one capability query, in arrival order, never merged.
ProxyResult<std::vector<Bytes>> zenoh_proxy_fetch_capability_replies(const ZenohProxy& p,
                                                                     std::optional<std::string_view> params);
// Passes of (summary, parameterless) until one answers; gives up after a pass that ends past the deadline.
// `sleep` waits between passes (null: the calling thread sleeps).
ProxyResult<std::vector<Bytes>> zenoh_proxy_negotiate_capabilities(
    const ZenohProxy& p, rt::TimePoint deadline, std::chrono::milliseconds interval,
    const std::function<void(std::chrono::milliseconds)>& sleep = {});
ProxyResult<Bytes> zenoh_proxy_fetch_capability_page(const ZenohProxy& p, std::string_view kind, std::uint8_t index);

struct ZenohTimeSyncResult {
  std::int64_t offset_us = 0;
  std::int64_t rtt_us = 0;
  std::int64_t host_time_us = 0;
};
// The probe/apply exchange on "zarn/<sn>/@time_sync"; offset changes only after an "ok" to the apply.
std::expected<ZenohTimeSyncResult, ClientError> zenoh_proxy_time_sync(const ZenohProxy& p, std::int64_t& offset_us);

}  // namespace zarn::client::zenoh
