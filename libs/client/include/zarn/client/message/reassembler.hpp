#pragma once
// Joining received stream data again: a 0x50 frame is a message at once (after its varint stream id and
// time stamp); 0x51 fragments are kept by (stream id, time stamp) and placed by index until the last
// missing one arrives. A group that stays incomplete is dropped by the sweep once older than the
// time-out. Malformed input yields nothing and leaves the groups as they were.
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

  // Time is read from the clock given, or from the calling thread's runtime clock.
  explicit Reassembler(rt::Duration group_timeout, std::shared_ptr<rt::Clock> clock = nullptr);

  // One received frame of type 0x50 or 0x51, whole (header and CRC included).
  std::optional<ReassembledMessage> reassemble_fragment(std::span<const std::uint8_t> frame);
  void expire_fragment_groups();

  std::size_t pending_groups() const { return groups_.size(); }
  void clear() { groups_.clear(); }

 private:
  struct FragmentGroup {
    std::vector<std::optional<std::vector<std::uint8_t>>> slots;
    rt::TimePoint created;
    std::uint64_t received_mask = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t total_length = 0;
    std::uint16_t received_count = 0;
    std::uint16_t total_fragments = 0;
    std::uint16_t stream_id = 0;
  };

  rt::TimePoint now() const;

  rt::Duration timeout_;
  std::shared_ptr<rt::Clock> clock_;
  std::map<std::pair<std::uint16_t, std::uint64_t>, FragmentGroup> groups_;
};

}  // namespace zarn::client
