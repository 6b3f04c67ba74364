#pragma once
// The ids a session has lately seen from each origin, to drop the duplicates that arrive when a router and a
// direct link both lead to it. An origin numbers its puts and queries upwards, so a window of the latest ids
// per origin, as bits, answers in a few instructions where a set of pairs would allocate for every id. Ids far
// apart (a face numbers the puts that carry no origin from 2^40 up) are windows of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "message.hpp"

namespace zarn::client::zenoh::detail {

class RecentIds {
 public:
  static constexpr std::uint64_t kWindow = 4096;    // ids remembered per origin, back from its latest
  static constexpr std::size_t kMaxOrigins = 256;   // a peer that invents origins must not grow this without end

  // True when the id was seen already; it is remembered otherwise. An id older than its origin's window is
  // taken as new: nothing that old is still on its way twice.
  bool seen(const Zid& origin, std::uint64_t id) {
    const Origin o{origin, id >> kRangeBits};
    auto it = windows_.find(o);
    if (it == windows_.end()) {
      if (windows_.size() >= kMaxOrigins) windows_.erase(windows_.begin());
      it = windows_.emplace(o, Window{}).first;
      it->second.top = id;
      it->second.set(id);
      return false;
    }
    Window& w = it->second;
    if (id > w.top) {
      if (id - w.top >= kWindow) {
        w.bits = {};
      } else {
        for (auto i = w.top + 1; i != id; ++i) w.clear(i);
      }
      w.top = id;
      w.set(id);
      return false;
    }
    if (w.top - id >= kWindow) return false;
    if (w.test(id)) return true;
    w.set(id);
    return false;
  }
  std::size_t origins() const { return windows_.size(); }

 private:
  struct Window {
    std::uint64_t top = 0;  // the latest id
    std::array<std::uint64_t, kWindow / 64> bits{};
    void set(std::uint64_t id) { bits[(id % kWindow) / 64] |= bit(id); }
    void clear(std::uint64_t id) { bits[(id % kWindow) / 64] &= ~bit(id); }
    bool test(std::uint64_t id) const { return (bits[(id % kWindow) / 64] & bit(id)) != 0; }
    static std::uint64_t bit(std::uint64_t id) { return std::uint64_t{1} << (id % 64); }
  };
  static constexpr int kRangeBits = 40;
  using Origin = std::pair<Zid, std::uint64_t>;  // the zid and the id's range
  struct OriginHash {
    std::size_t operator()(const Origin& o) const {
      std::uint64_t h;
      std::memcpy(&h, o.first.data(), sizeof h);  // a zid is random
      return static_cast<std::size_t>(h ^ o.second);
    }
  };
  std::unordered_map<Origin, Window, OriginHash> windows_;
};

}  // namespace zarn::client::zenoh::detail
