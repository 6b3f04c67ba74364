/*
 * Splits an outgoing message into encoded frames and rebuilds messages from received ones. The
 * sending path picks one frame or several fragments by size, and each frame takes its own sequence
 * number. The receiving path keeps partial messages in groups_ between calls to push; a group
 * leaves when its last piece arrives or when expire or clear removes it. push never checks age, so
 * the timeout works only if the caller also runs expire.
 */
#include "stream_frames.hpp"

#include <algorithm>

#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {
namespace {

namespace msg = client::msg;

std::vector<std::uint8_t> encode(core::WireFrame& f) {
  std::vector<std::uint8_t> out(core::kMaxFrameLen);
  auto n = core::encode_frame(f, out);
  // A failed encode yields an empty vector, not an error.
  out.resize(n.value_or(0));  // the payloads here are bounded well below a frame
  return out;
}

core::WireFrame frame_of(std::uint8_t type, const StreamFrameHead& head, std::uint32_t seq) {
  core::WireFrame f;
  f.header.msg_type = type;
  f.header.session_id = head.session_id;
  f.header.seq = seq;
  f.header.node_id = head.node_id;
  return f;
}

// The caller must ensure that at + width lies within p. Bytes 34 12 (hex) read with width 2 give
// 0x1234.
std::uint64_t read_le(std::span<const std::uint8_t> p, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[at + i]} << (8 * i);
  return v;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> device_stream_frames(const StreamFrameHead& head,
                                                            std::span<const std::uint8_t> data, std::uint32_t& seq) {
  std::vector<std::vector<std::uint8_t>> out;
  if (data.size() <= kMaxSingleFrameData) {
    std::vector<std::uint8_t> payload;
    core::PostcardWriter w(payload);
    w.put_varint(head.stream_id);
    w.put_varint(head.timestamp_us);
    w.put_bytes(data);
    core::WireFrame f = frame_of(msg::STREAM_DATA, head, seq++);
    (void)core::frame_set_payload(f, payload);
    out.push_back(encode(f));
    return out;
  }
  const std::size_t count = core::fragment_count(data.size(), kFragmentChunk);
  // Returning before the loop leaves seq untouched, so a refused message makes no gap in the
  // numbering.
  if (count > kMaxFragments) return out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * kFragmentChunk;
    // The last piece may be short: 1401 bytes give pieces of 1024 and 377.
    const auto piece = data.subspan(offset, std::min(kFragmentChunk, data.size() - offset));
    std::vector<std::uint8_t> payload;
    core::PostcardWriter w(payload);
    w.put_varint(head.stream_id);
    w.put_varint(head.timestamp_us);
    w.put_varint(data.size());
    w.put_varint(offset);
    w.put_varint(i);
    w.put_varint(count);
    w.put_bytes(piece);
    core::WireFrame f = frame_of(msg::FRAGMENT, head, seq++);
    (void)core::frame_set_payload(f, payload);
    out.push_back(encode(f));
  }
  return out;
}

std::optional<StreamMessage> FragmentJoiner::push(const core::WireFrame& frame, Clock::time_point now) {
  const auto p = frame.payload.view();
  if (frame.header.msg_type == msg::STREAM_DATA) {
    if (p.size() < core::kStreamDataPrefixLen) return std::nullopt;
    return StreamMessage{static_cast<std::uint16_t>(read_le(p, 0, 2)), read_le(p, 2, 8),
                         {p.begin() + core::kStreamDataPrefixLen, p.end()}};
  }
  if (frame.header.msg_type != msg::FRAGMENT) return std::nullopt;
  core::PostcardReader r(p);
  std::uint16_t stream_id = 0, index = 0, count = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t total = 0, offset = 0;
  if (!r.get_u16(stream_id) || !r.get_u64(timestamp) || !r.get_u32(total) || !r.get_u32(offset) ||
      !r.get_u16(index) || !r.get_u16(count)) {
    return std::nullopt;
  }
  // Checked before groups_ is touched, so a malformed header creates no group, and count and index
  // are in range for the resize and the indexing below.
  if (count == 0 || count > kMaxFragments || index >= count || total > kMaxFragments * kFragmentChunk) {
    return std::nullopt;
  }
  const auto key = std::pair{stream_id, timestamp};
  auto [it, fresh] = groups_.try_emplace(key);
  Group& g = it->second;
  if (fresh) {
    g.total_length = total;
    g.count = count;
    g.pieces.resize(count);
    g.created = now;
  } else if (g.total_length != total || g.count != count) {
    return std::nullopt;
  }
  if (g.pieces[index]) return std::nullopt;  // a duplicate
  g.pieces[index].emplace(p.begin() + static_cast<std::ptrdiff_t>(r.offset()), p.end());
  // Duplicates have already returned, so received counts distinct indexes. Reaching count means
  // every piece is set, which the dereferences below rely on.
  if (++g.received < g.count) return std::nullopt;

  StreamMessage m{stream_id, timestamp, {}};
  m.data.reserve(g.total_length);
  for (auto& piece : g.pieces) m.data.insert(m.data.end(), piece->begin(), piece->end());
  // Erasing ends the life of g, so the check below uses the local total. A group with a wrong
  // length is discarded too, and its key can start afresh.
  groups_.erase(it);
  // Pieces placed by index must make up exactly the announced length.
  if (m.data.size() != total) return std::nullopt;
  return m;
}

void FragmentJoiner::expire(Clock::time_point now) {
  // Age runs from the first fragment; later ones do not extend it.
  std::erase_if(groups_, [&](const auto& kv) { return now - kv.second.created > kGroupTimeout; });
}

}  // namespace zarn::sim
