#pragma once
// Which unanswered requests to send again, and when to give up on them. The tracker holds no channel
// and starts no task: the connection's message actor registers each request it sends, removes it when
// the reply comes, and asks for due work on a fixed tick.
//
//   RetryTracker t(RetryPolicy::fixed(875), 3);        // sent at 0, ~875, ~1750, ~2625; given up ~3500
//   t.register_request(header, payload);
//   for (auto& a : t.poll_due()) ...a.kind == RetryAction::Kind::Retransmit: a.header.flags has bit 0...
//   t.remove(session_id, seq);                          // the reply arrived
//
// Time is read from the clock given (a test's ManualClock), or from the calling thread's runtime clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zarn/core/frame.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client {

// The wait before attempt n (0: the first sending).
struct RetryPolicy {
  enum class Kind : std::uint8_t { Fixed, Exponential };
  Kind kind = Kind::Fixed;
  std::uint64_t base_ms = 1000;  // Fixed: the period
  std::uint64_t max_ms = 0;      // Exponential: the ceiling

  static RetryPolicy fixed(std::uint64_t period_ms) { return {Kind::Fixed, period_ms, 0}; }
  static RetryPolicy exponential(std::uint64_t base_ms, std::uint64_t max_ms) {
    return {Kind::Exponential, base_ms, max_ms};
  }

  // Fixed: the period. Exponential: base x 2^min(n, 10), or the ceiling when that is larger or overflows.
  std::uint64_t wait_ms(std::uint32_t attempt) const;
  std::chrono::milliseconds wait(std::uint32_t attempt) const { return std::chrono::milliseconds(wait_ms(attempt)); }
};

// (session id, seq): a request's key.
using RetryKey = std::pair<std::uint32_t, std::uint32_t>;

// Shared so that each resend hands out the payload without copying it.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct PendingRequest {
  SharedBytes payload;
  rt::TimePoint first_sent;
  rt::TimePoint deadline;
  core::WireFrameHeader header;
  std::uint32_t attempts = 0;  // resends so far
};

struct RetryAction {
  enum class Kind : std::uint8_t { Retransmit, Expired };
  Kind kind = Kind::Retransmit;
  RetryKey key;
  core::WireFrameHeader header;  // Retransmit: the request's header with flags bit 0 set
  SharedBytes payload;           // Retransmit
  rt::Duration elapsed{};        // Expired: time since the request was registered
};

class RetryTracker {
 public:
  static constexpr std::uint8_t kRetransmitFlag = 0x01;

  RetryTracker(RetryPolicy policy, std::uint32_t max_retries, std::shared_ptr<rt::Clock> clock = nullptr);

  // Records a request just sent under (header.session_id, header.seq); an entry of that key is replaced.
  void register_request(const core::WireFrameHeader& header, std::vector<std::uint8_t> payload);
  // The resends and give-ups now due, in key order; given-up entries are removed.
  std::vector<RetryAction> poll_due();
  std::optional<PendingRequest> remove(std::uint32_t session_id, std::uint32_t seq);
  void clear();

  std::size_t size() const { return pending_.size(); }
  const RetryPolicy& policy() const { return policy_; }
  std::uint32_t max_retries() const { return max_retries_; }

 private:
  rt::TimePoint now() const;

  RetryPolicy policy_;
  std::uint32_t max_retries_;
  std::shared_ptr<rt::Clock> clock_;
  std::map<RetryKey, PendingRequest> pending_;
};

}  // namespace zarn::client
