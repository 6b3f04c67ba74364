#pragma once
// Stream messages on the wire, from the device's side. What the device sends: one STREAM_DATA frame (0x50)
// whose payload is the varint stream id, the varint time stamp and the data, for data of at most 1400 bytes;
// otherwise FRAGMENT frames (0x51), each a postcard fragment header {stream id u16, time stamp u64, total
// length u32, offset u32, index u16, count u16} and one 1024-byte piece, at most 64 of them. What the host
// sends: STREAM_DATA with a fixed 10-byte head (stream id u16 LE, time stamp u64 LE), or the same fragments.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zarn/core/frame.hpp"

namespace zarn::sim {

inline constexpr std::size_t kMaxSingleFrameData = 1400;
inline constexpr std::size_t kFragmentChunk = 1024;
inline constexpr std::size_t kMaxFragments = 64;

struct StreamFrameHead {
  std::uint32_t session_id = 0;
  std::uint16_t node_id = 0;
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp_us = 0;
};

// The encoded frames of one message, in fragment order; `seq` numbers them and is advanced. None (and no
// number used) for a message that needs more than 64 fragments.
std::vector<std::vector<std::uint8_t>> device_stream_frames(const StreamFrameHead& head,
                                                            std::span<const std::uint8_t> data, std::uint32_t& seq);

struct StreamMessage {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp_us = 0;
  std::vector<std::uint8_t> data;
};

// Joins what the host sends into whole messages: a STREAM_DATA frame is one at once; fragments are kept by
// (stream id, time stamp) and placed by index until every index has come. A group that stays incomplete is
// dropped after 5 s; a fragment that contradicts its group, or a malformed one, is dropped.
class FragmentJoiner {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kGroupTimeout{5};

  std::optional<StreamMessage> push(const core::WireFrame& frame, Clock::time_point now);
  void expire(Clock::time_point now);
  void clear() { groups_.clear(); }
  std::size_t pending() const { return groups_.size(); }

 private:
  struct Group {
    std::uint32_t total_length = 0;
    std::uint16_t count = 0;
    std::vector<std::optional<std::vector<std::uint8_t>>> pieces;
    std::uint16_t received = 0;
    Clock::time_point created;
  };
  std::map<std::pair<std::uint16_t, std::uint64_t>, Group> groups_;
};

}  // namespace zarn::sim
