#pragma once
// The puts or queries a session met lately, by origin and id, so that one reaching it a second time (through
// another link) is dropped. Each origin numbers its own in order, so per origin a window of the last kWindow ids
// as bits is enough: an id older than that passes as new, as a forgotten one would. An origin silent for
// kMaxAge is forgotten, so what the window holds stays bounded by the origins heard from lately, not by time.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "message.hpp"

namespace zarn::client::zenoh::detail {

class SeenWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::uint64_t kWindow = 4096;
  static constexpr std::chrono::seconds kMaxAge{30};

  // Whether (origin, id) was met within the window; if not, it is noted.
  bool seen(const Zid& origin, std::uint64_t id, TimePoint now) {
    if (now - last_sweep_ > kMaxAge) sweep(now);
    auto [it, fresh] = origins_.try_emplace(origin);
    Origin& o = it->second;
    o.last = now;
    if (fresh || id > o.highest) {
      advance(o, fresh, id);
      return false;
    }
    if (o.highest - id >= kWindow) return false;
    const auto bit = id % kWindow;
    if (o.ids.test(bit)) return true;
    o.ids.set(bit);
    return false;
  }
  std::size_t origins() const { return origins_.size(); }

 private:
  struct Origin {
    std::uint64_t highest = 0;
    std::bitset<kWindow> ids;  // id % kWindow, for the ids from highest - kWindow + 1 to highest
    TimePoint last;
  };
  struct ZidHash {
    std::size_t operator()(const Zid& z) const {
      std::size_t h;
      std::memcpy(&h, z.data(), sizeof h);  // a zid is random
      return h;
    }
  };

  static void advance(Origin& o, bool fresh, std::uint64_t id) {
    if (fresh || id - o.highest >= kWindow) {
      o.ids.reset();
    } else {
      for (auto k = o.highest + 1; k < id; ++k) o.ids.reset(k % kWindow);  // skipped ids: not met
    }
    o.highest = id;
    o.ids.set(id % kWindow);
  }
  void sweep(TimePoint now) {
    last_sweep_ = now;
    std::erase_if(origins_, [&](const auto& e) { return now - e.second.last > kMaxAge; });
  }

  std::unordered_map<Zid, Origin, ZidHash> origins_;
  TimePoint last_sweep_{};
};

}  // namespace zarn::client::zenoh::detail
