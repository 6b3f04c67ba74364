/*
 * Splits one stream message into FRAGMENT frames that each fit the wire format. fragment_message
 * checks the fragment count, then has build_fragment_frame encode the pieces one by one into
 * buffers of their own. Each payload is a varint-coded FragmentHeader followed by a slice of the
 * data, and write_postcard and read_postcard define that header's layout.
 */
#include "zarn/client/message/fragmenter.hpp"

#include <algorithm>
#include <array>

#include "zarn/client/message_types.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::client {

std::string_view to_string(FragmentError e) {
  switch (e) {
    case FragmentError::BufferTooSmall: return "BufferTooSmall";
    case FragmentError::TooManyFragments: return "TooManyFragments";
    case FragmentError::EncodeFailed: return "EncodeFailed";
  }
  return "EncodeFailed";
}

// The fields carry no tags, so their order is the format: read_postcard must take them in this
// same order.
void write_postcard(core::PostcardWriter& w, const FragmentHeader& h) {
  w.put_varint(h.stream_id);
  w.put_varint(h.timestamp);
  w.put_varint(h.total_length);
  w.put_varint(h.offset);
  w.put_varint(h.fragment_index);
  w.put_varint(h.total_fragments);
}

// Reading stops at the first field that fails, so on false the header may be partly filled.
bool read_postcard(core::PostcardReader& r, FragmentHeader& h) {
  return r.get_u16(h.stream_id) && r.get_u64(h.timestamp) && r.get_u32(h.total_length) && r.get_u32(h.offset) &&
         r.get_u16(h.fragment_index) && r.get_u16(h.total_fragments);
}

std::expected<std::size_t, FragmentError> build_fragment_frame(const FragmentConfig& config,
                                                               const FragmentTarget& target, std::uint32_t seq,
                                                               std::span<const std::uint8_t> data,
                                                               std::uint16_t index, std::span<std::uint8_t> out) {
  const std::uint16_t count = core::fragment_count(data.size(), config.chunk_size);
  if (count > MAX_FRAGMENTS) return std::unexpected(FragmentError::TooManyFragments);
  // The clamp keeps subspan in range. With 2500 bytes and chunks of 1000, index 2 gives offset
  // 2000 and 500 bytes, while index 5 gives offset 2500 and an empty chunk.
  const std::size_t offset = std::min(static_cast<std::size_t>(index) * config.chunk_size, data.size());
  const auto chunk = data.subspan(offset, std::min(config.chunk_size, data.size() - offset));

  const FragmentHeader fh{target.stream_id, target.timestamp, static_cast<std::uint32_t>(data.size()),
                          static_cast<std::uint32_t>(static_cast<std::size_t>(index) * config.chunk_size), index,
                          count};
  // Varints make the length vary, so only the bytes written are put into the frame.
  std::array<std::uint8_t, kFragmentHeaderScratch> scratch{};
  core::PostcardWriter w(scratch);
  write_postcard(w, fh);
  auto head_len = w.finish();
  if (!head_len) return std::unexpected(FragmentError::EncodeFailed);

  core::WireFrame frame;
  frame.header.msg_type = msg::FRAGMENT;
  frame.header.flags = 0;
  frame.header.session_id = target.session_id;
  frame.header.seq = seq;
  frame.header.node_id = target.node_id;
  // The header must go in first, as the chunk is appended right behind it.
  if (!core::frame_set_payload(frame, std::span(scratch).first(*head_len)) ||
      !core::frame_append_payload(frame, chunk)) {
    return std::unexpected(FragmentError::BufferTooSmall);
  }
  auto n = core::encode_frame(frame, out);
  if (!n) return std::unexpected(FragmentError::EncodeFailed);
  return *n;
}

std::expected<std::vector<std::vector<std::uint8_t>>, FragmentError> fragment_message(
    const FragmentConfig& config, std::uint32_t session_id, std::uint32_t first_seq, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp, std::span<const std::uint8_t> data) {
  const std::uint16_t count = core::fragment_count(data.size(), config.chunk_size);
  if (count > MAX_FRAGMENTS) return std::unexpected(FragmentError::TooManyFragments);
  const FragmentTarget target{session_id, node_id, stream_id, timestamp};
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> buf(core::kMaxFrameLen);
    // Fragments take consecutive sequence numbers: three of them from first_seq 10 use 10, 11 and
    // 12. One failure discards the frames already built.
    auto n = build_fragment_frame(config, target, first_seq + i, data, i, buf);
    if (!n) return std::unexpected(n.error());
    buf.resize(*n);
    frames.push_back(std::move(buf));
  }
  return frames;
}

}  // namespace zarn::client
