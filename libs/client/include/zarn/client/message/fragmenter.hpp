#pragma once
// Splitting a stream message into fragment frames (type 0x51). Each frame's payload is the postcard
// FragmentHeader, then one chunk of the message; chunks are 1024 bytes, the last one the rest.
//
//   auto frames = fragment_message({}, session_id, first_seq, node_id, stream_id, timestamp_us, data);
//   if (!frames) ..."Fragmentation failed: " + to_string(frames.error())...
//   // frames->size() sequence numbers are used: first_seq, first_seq + 1, ...

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zarn/core/postcard.hpp"

namespace zarn::client {

// No message has more fragments: the reassembler marks received pieces in a 64-bit mask.
inline constexpr std::uint16_t MAX_FRAGMENTS = 64;

struct FragmentConfig {
  std::size_t max_single_frame = 1400;  // stream data up to this size goes in one 0x50 frame
  std::size_t chunk_size = 1024;
};

enum class FragmentError : std::uint8_t { BufferTooSmall, TooManyFragments, EncodeFailed };
// The variant name ("TooManyFragments").
std::string_view to_string(FragmentError e);

struct FragmentHeader {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t total_length = 0;
  std::uint32_t offset = 0;
  std::uint16_t fragment_index = 0;
  std::uint16_t total_fragments = 0;

  friend bool operator==(const FragmentHeader&, const FragmentHeader&) = default;
};

// At most 29 bytes of postcard.
inline constexpr std::size_t kFragmentHeaderScratch = 32;
void write_postcard(core::PostcardWriter& w, const FragmentHeader& h);
bool read_postcard(core::PostcardReader& r, FragmentHeader& h);

struct FragmentTarget {
  std::uint32_t session_id = 0;
  std::uint16_t node_id = 0;
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
};

// Every fragment frame of the message in index order, each buffer one encoded frame; fragment i carries
// sequence number first_seq + i. The first error ends it with no frames.
std::expected<std::vector<std::vector<std::uint8_t>>, FragmentError> fragment_message(
    const FragmentConfig& config, std::uint32_t session_id, std::uint32_t first_seq, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp, std::span<const std::uint8_t> data);

// Writes fragment `index` of the message into out (1500 bytes suffice); gives the bytes written.
std::expected<std::size_t, FragmentError> build_fragment_frame(const FragmentConfig& config,
                                                               const FragmentTarget& target, std::uint32_t seq,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint16_t index, std::span<std::uint8_t> out);

}  // namespace zarn::client
