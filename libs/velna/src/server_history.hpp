#pragma once
// What the data server replays to a browser that connects: the recording message, the latest
// layout transmission (and one still arriving), the static scene and recent timed data.

#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "zarn/velna/sink.hpp"

namespace zarn::velna {

// Timed data and chunks with a time column; everything else is kept whatever the limit.
bool is_droppable(const Packet& p);

class ServerHistory {
 public:
  explicit ServerHistory(std::uint64_t memory_limit) : limit_(memory_limit) {}

  void add(const PacketPtr& p);
  // In replay order: recording, layout, static, timed.
  std::vector<PacketPtr> snapshot() const;

  std::uint64_t bytes() const { return pinned_bytes_ + timed_bytes_; }
  std::size_t messages() const;
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct StaticEntry {
    PacketPtr packet;
    std::vector<std::string> live;  // its components no later static value has replaced
  };

  void add_static(const PacketPtr& p);
  void trim();

  std::uint64_t limit_;
  PacketPtr recording_;
  std::vector<PacketPtr> layout_;    // the latest whole transmission, its activation last
  std::vector<PacketPtr> incoming_;  // layout messages of a transmission not yet activated
  std::list<StaticEntry> statics_;   // in log order
  std::deque<PacketPtr> timed_;
  std::uint64_t pinned_bytes_ = 0;
  std::uint64_t timed_bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace zarn::velna
