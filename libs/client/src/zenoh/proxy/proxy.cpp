/*
 * Runs get, set, put, subscribe and capability requests for one device over a shared Zenoh
 * session, with keys built from the proxy's sanitized serial number. Single-answer requests go
 * through zenoh_proxy_query, which retries silence and timeouts but hands a refusal back at once.
 * Capability lists collect several replies per attempt, and negotiation repeats those fetches
 * until one succeeds or its deadline has passed. Failures come back as ZenohProxyError values that
 * keep the kind apart from the text.
 */
#include "zarn/client/zenoh/proxy.hpp"

#include <fmt/format.h>

#include <thread>

#include "zarn/client/zenoh/keys.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh {
namespace {

namespace log = rt::log;

// Copies well-formed UTF-8 sequences and puts U+FFFD in place of a byte that starts none, then
// moves on by that single byte. For example E2 82 41 becomes two replacement characters and "A",
// because 82 cannot start a sequence either.
std::string utf8_lossy(const Bytes& b) {
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return i + k < b.size() && (b[i + k] & 0xC0) == 0x80; };
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Lead bytes C0 and C1 could only start overlong forms, and those above F4 lie past the last
    // code point.
    bool ok = n > 0 && (n == 1 || c >= 0xC2) && (c <= 0xF4);
    for (std::size_t k = 1; ok && k < n; ++k) ok = cont(k);
    if (ok && n == 3) {
      const std::uint8_t d = b[i + 1];
      // After E0 a second byte below A0 is an overlong form; after ED one from A0 up is a
      // surrogate.
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && n == 4) {
      const std::uint8_t d = b[i + 1];
      // After F0 a second byte below 90 is overlong; after F4 one from 90 up exceeds U+10FFFF.
      ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(&b[i]), n);
    i += n;
  }
  return out;
}

void log_attempt(std::string_view label, std::string_view key, std::uint32_t attempt, std::uint32_t retries) {
  if (attempt == 0) return;
  // The retry count is widened before the addition, so the largest 32-bit value does not wrap to 0
  // in the message.
  log::debug(kProxyTarget, "Zenoh {} '{}' attempt {} of {} (previous: no reply)", label, key, attempt + 1,
             std::uint64_t{retries} + 1);
}

}  // namespace

std::string ZenohProxyError::to_string() const {
  switch (kind) {
    case Kind::Query:
    case Kind::Refused: return "Zenoh query error: " + text;
    case Kind::NoReply: return "No reply from Zenoh queryable";
    case Kind::Put: return "Zenoh put error: " + text;
    case Kind::Subscribe: return "Zenoh subscribe error: " + text;
  }
  return {};
}

// Keeps the device's raw reply beside the formatted text, so the text must be built before the
// reply is moved. Label "GET" and reply "busy" print as "Zenoh query error: GET error: busy".
ZenohProxyError ZenohProxyError::refused(std::string_view label, std::string reply) {
  ZenohProxyError e{Kind::Refused, fmt::format("{} error: {}", label, reply), {}};
  e.reply = std::move(reply);
  return e;
}

ZenohProxy zenoh_proxy_new(std::shared_ptr<Session> session, std::string_view serial_number) {
  ZenohProxy p;
  p.policy = RetryPolicy::exponential(1000, 5000);
  // Retries come on top of the first try, so 3 allows up to four requests.
  p.retries = 3;
  p.sn = sanitize_key_segment(serial_number);
  p.session = std::move(session);
  return p;
}

// Only an error reply whose payload is exactly "Timeout" counts; a successful reply with the same
// bytes is data.
bool is_timeout_reply(const Reply& r) {
  static constexpr std::string_view kTimeout = "Timeout";
  if (r.result) return false;
  const auto& b = r.result.error().payload;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == kTimeout;
}

// Takes the first reply of each attempt and ignores later ones. A closed channel or a timeout
// reply leads to the next attempt, while a failed get or another error reply ends the call.
// Running out of attempts gives NoReply.
ProxyResult<Bytes> zenoh_proxy_query(const ZenohProxy& p, std::string_view key, std::string_view label,
                                     std::optional<Bytes> payload) {
  for (std::uint32_t attempt = 0; attempt <= p.retries; ++attempt) {
    log_attempt(label, key, attempt, p.retries);
    // The payload is copied for each attempt, since the options are moved into get and a retry
    // must send the same bytes.
    GetOptions o{.timeout = retry_timeout_for_attempt(p.policy, attempt), .payload = payload};
    auto replies = p.session->get(key, std::move(o));
    if (!replies) return std::unexpected(ZenohProxyError::query(replies.error().to_string()));
    auto first = replies->blocking_recv();
    if (!first || is_timeout_reply(*first)) continue;  // the channel is dropped before the next attempt
    if (!first->result) return std::unexpected(ZenohProxyError::refused(label, utf8_lossy(first->result.error().payload)));
    return std::move(first->result->payload);
  }
  return std::unexpected(ZenohProxyError::no_reply());
}

ProxyResult<Bytes> zenoh_proxy_get(const ZenohProxy& p, std::string_view path) {
  return zenoh_proxy_query(p, resource_key_expr(p.sn, path), "GET");
}

ProxyResult<Bytes> zenoh_proxy_set(const ZenohProxy& p, std::string_view path, Bytes value) {
  return zenoh_proxy_query(p, resource_key_expr(p.sn, path), "SET", std::move(value));
}

ProxyResult<void> zenoh_proxy_put(const ZenohProxy& p, std::string_view path, Bytes payload) {
  const auto key = resource_key_expr(p.sn, path);
  auto publisher = p.session->declare_publisher(key);
  if (!publisher) return std::unexpected(ZenohProxyError::put(publisher.error().to_string()));
  auto matching = publisher->matching_status();
  if (!matching) return std::unexpected(ZenohProxyError::put(matching.error().to_string()));
  // Checked before the put, so that a command nobody would receive comes back as an error rather
  // than as success.
  if (!*matching) {
    return std::unexpected(ZenohProxyError::put(fmt::format(
        "no subscriber for '{}': a shared device accepts commands only from the process that holds it", key)));
  }
  auto put = publisher->put(std::move(payload));
  if (!put) return std::unexpected(ZenohProxyError::put(put.error().to_string()));
  return {};
}

ProxyResult<Subscriber> zenoh_proxy_subscribe(const ZenohProxy& p, std::string_view path,
                                              std::function<bool(Sample&)> sink) {
  const auto key = resource_key_expr(p.sn, path);
  // An empty function selects the overload without a callback; the caller then works with the
  // returned Subscriber itself.
  auto sub = sink ? p.session->declare_subscriber(key, std::move(sink)) : p.session->declare_subscriber(key);
  if (!sub) return std::unexpected(ZenohProxyError::subscribe(sub.error().to_string()));
  return std::move(*sub);
}

// Returns pages only from an attempt whose reply stream ended without a timeout. A timeout
// discards what that attempt gathered, an ended stream without pages is retried too, and a refusal
// fails the whole call even after some pages have arrived.
ProxyResult<std::vector<Bytes>> zenoh_proxy_fetch_capability_replies(const ZenohProxy& p,
                                                                     std::optional<std::string_view> params) {
  static constexpr std::string_view kLabel = "capability reply";
  std::string key = capability_key_expr(p.sn);
  if (params) key += "?" + std::string(*params);
  for (std::uint32_t attempt = 0; attempt <= p.retries; ++attempt) {
    log_attempt(kLabel, key, attempt, p.retries);
    auto replies = p.session->get(key, {.timeout = retry_timeout_for_attempt(p.policy, attempt)});
    if (!replies) return std::unexpected(ZenohProxyError::query(replies.error().to_string()));
    // Created anew per attempt, so that pages of a cut-off attempt never mix with those of the
    // next.
    std::vector<Bytes> pages;
    bool truncated = false;
    while (auto r = replies->blocking_recv()) {
      if (is_timeout_reply(*r)) {
        truncated = true;
        break;
      }
      if (!r->result) return std::unexpected(ZenohProxyError::refused(kLabel, utf8_lossy(r->result.error().payload)));
      pages.push_back(std::move(r->result->payload));
    }
    if (truncated) {
      log::debug(kProxyTarget, "Zenoh {} '{}' truncated by per-attempt timeout after {} page(s); discarding and retrying",
                 kLabel, key, pages.size());
      continue;
    }
    if (!pages.empty()) return pages;
  }
  return std::unexpected(ZenohProxyError::no_reply());
}

// Each round asks for the summary first and then, if that fails, for the plain list. The deadline
// is looked at only after both have failed, so one full round runs even when it has already
// passed, and a round under way is not cut short. With 3 retries an unanswered round makes eight
// requests.
ProxyResult<std::vector<Bytes>> zenoh_proxy_negotiate_capabilities(
    const ZenohProxy& p, rt::TimePoint deadline, std::chrono::milliseconds interval,
    const std::function<void(std::chrono::milliseconds)>& sleep) {
  // The deadline must come from the same clock that is read here: the proxy's own if set, the
  // steady clock otherwise.
  auto now = [&] { return p.clock ? p.clock->now() : rt::TimePoint(std::chrono::steady_clock::now()); };
  for (std::uint64_t counter = 1;; ++counter) {
    auto summary = zenoh_proxy_fetch_capability_replies(p, "kind=summary");
    if (summary) return summary;
    auto plain = zenoh_proxy_fetch_capability_replies(p, std::nullopt);
    if (plain) return plain;
    auto err = ZenohProxyError::query(fmt::format("summary failed: {}; no-param fallback failed: {}",
                                                  summary.error().to_string(), plain.error().to_string()));
    if (now() >= deadline) {
      log::debug(kProxyTarget, "Zenoh capability negotiation gave up after {} attempt(s)", counter);
      return std::unexpected(std::move(err));
    }
    log::debug(kProxyTarget, "Zenoh capability attempt {} failed: {}", counter, err.to_string());
    if (sleep) {
      sleep(interval);
    } else {
      std::this_thread::sleep_for(interval);
    }
  }
}

// The index is formatted as a number, not as a character: 3 gives "index=3".
ProxyResult<Bytes> zenoh_proxy_fetch_capability_page(const ZenohProxy& p, std::string_view kind, std::uint8_t index) {
  return zenoh_proxy_query(p, fmt::format("{}?kind={}&index={}", capability_key_expr(p.sn), kind, index),
                           "capability page");
}

}  // namespace zarn::client::zenoh
