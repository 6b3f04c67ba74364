#include "zarn/client/retry.hpp"

#include <limits>

namespace zarn::client {

std::uint64_t RetryPolicy::wait_ms(std::uint32_t attempt) const {
  if (kind == Kind::Fixed) return base_ms;
  const unsigned shift = attempt < 10 ? attempt : 10;
  if (base_ms > (std::numeric_limits<std::uint64_t>::max() >> shift)) return max_ms;
  const std::uint64_t wait = base_ms << shift;
  return wait > max_ms ? max_ms : wait;
}

RetryTracker::RetryTracker(RetryPolicy policy, std::uint32_t max_retries, std::shared_ptr<rt::Clock> clock)
    : policy_(policy), max_retries_(max_retries), clock_(std::move(clock)) {}

rt::TimePoint RetryTracker::now() const { return clock_ ? clock_->now() : rt::clock().now(); }

void RetryTracker::register_request(const core::WireFrameHeader& header, std::vector<std::uint8_t> payload) {
  const rt::TimePoint t = now();
  PendingRequest p{std::make_shared<const std::vector<std::uint8_t>>(std::move(payload)), t, t + policy_.wait(0),
                   header, 0};
  pending_.insert_or_assign(RetryKey{header.session_id, header.seq}, std::move(p));
}

std::vector<RetryAction> RetryTracker::poll_due() {
  const rt::TimePoint t = now();
  std::vector<RetryAction> actions;
  for (auto it = pending_.begin(); it != pending_.end();) {
    PendingRequest& p = it->second;
    if (t < p.deadline) {
      ++it;
      continue;
    }
    if (p.attempts < max_retries_) {
      ++p.attempts;
      p.deadline = t + policy_.wait(p.attempts);
      core::WireFrameHeader marked = p.header;
      marked.flags |= kRetransmitFlag;
      actions.push_back({RetryAction::Kind::Retransmit, it->first, marked, p.payload, {}});
      ++it;
    } else {
      actions.push_back({RetryAction::Kind::Expired, it->first, p.header, nullptr, t - p.first_sent});
      it = pending_.erase(it);
    }
  }
  return actions;
}

void RetryTracker::clear() { pending_.clear(); }

std::optional<PendingRequest> RetryTracker::remove(std::uint32_t session_id, std::uint32_t seq) {
  auto node = pending_.extract(RetryKey{session_id, seq});
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace zarn::client
