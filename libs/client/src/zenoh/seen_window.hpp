#pragma once
// The puts or queries a session met lately, by origin and id, so that one reaching it a second time (through
// another link) is dropped. Bounded by count and by age: a duplicate comes within moments, and a count bound
// alone would let a quiet origin's ids (a query a second) pile up for an hour before it holds.

#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include "message.hpp"

namespace zarn::client::zenoh::detail {

class SeenWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMaxCount = 4096;
  static constexpr std::chrono::seconds kMaxAge{30};

  // Whether (origin, id) was met within the window; if not, it is noted at now.
  bool seen(const Zid& origin, std::uint64_t id, TimePoint now) {
    while (!order_.empty() && (order_.size() >= kMaxCount || now - order_.front().first > kMaxAge)) {
      ids_.erase(order_.front().second);
      order_.pop_front();
    }
    auto [it, fresh] = ids_.emplace(origin, id);
    if (!fresh) return true;
    order_.emplace_back(now, *it);
    return false;
  }
  std::size_t size() const { return ids_.size(); }

 private:
  std::set<std::pair<Zid, std::uint64_t>> ids_;
  std::deque<std::pair<TimePoint, std::pair<Zid, std::uint64_t>>> order_;  // oldest first
};

}  // namespace zarn::client::zenoh::detail
