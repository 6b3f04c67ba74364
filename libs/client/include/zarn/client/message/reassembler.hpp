#pragma once
// Joining received stream data again: a 0x50 frame is a message at once (after its varint stream id and
// time stamp); 0x51 fragments are kept by (stream id, time stamp) and placed by index until the last
// missing one arrives. A group that stays incomplete is dropped by the sweep once older than the
// time-out; at most kMaxOpenGroups are open at once, and a new one beyond them evicts the oldest, so a peer
// that starts groups and never finishes them cannot grow memory. Malformed input yields nothing and leaves
// the groups as they were.
//
//   Reassembler r(5s);
//   if (auto m = r.reassemble_fragment(frame_bytes)) ...m->stream_id, m->timestamp, m->data...
//   r.expire_fragment_groups();                      // every 5 s, from the message actor

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zarn/runtime/time.hpp"

namespace zarn::client {

struct ReassembledMessage {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;
  std::uint16_t stream_id = 0;
};

class Reassembler {
 public:
  // No message is taken larger than 64 frames' worth of payload: a group declaring more is refused
  // before anything is reserved for it.
  static constexpr std::size_t kMaxMessageLen = 64 * 1480;
  // Open groups of one session at the most: streams send their messages one after another, so a few groups
  // cover fragments that arrive out of order.
  static constexpr std::size_t kMaxOpenGroups = 16;

  // Time is read from the clock given, or from the calling thread's runtime clock.
  explicit Reassembler(rt::Duration group_timeout, std::shared_ptr<rt::Clock> clock = nullptr);

  // One received frame of type 0x50 or 0x51, whole (header and CRC included).
  std::optional<ReassembledMessage> reassemble_fragment(std::span<const std::uint8_t> frame);
  void expire_fragment_groups();

  std::size_t pending_groups() const { return groups_.size(); }
  // Groups given up before they were complete: evicted by newer ones or expired.
  std::uint64_t lost_groups() const { return lost_; }
  void clear() { groups_.clear(); }

 private:
  struct FragmentGroup {
    std::vector<std::optional<std::vector<std::uint8_t>>> slots;
    rt::TimePoint created;
    std::uint64_t opened = 0;  // the order groups were opened in: the oldest is evicted first
    std::uint64_t received_mask = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t total_length = 0;
    std::uint16_t received_count = 0;
    std::uint16_t total_fragments = 0;
    std::uint16_t stream_id = 0;
  };

  rt::TimePoint now() const;
  void evict_oldest();

  rt::Duration timeout_;
  std::shared_ptr<rt::Clock> clock_;
  std::map<std::pair<std::uint16_t, std::uint64_t>, FragmentGroup> groups_;
  std::uint64_t opened_ = 0;
  std::uint64_t lost_ = 0;
};

}  // namespace zarn::client
