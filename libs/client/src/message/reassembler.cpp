#include "zarn/client/message/reassembler.hpp"

#include "zarn/client/message/fragmenter.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

constexpr const char* kReassemblerTarget = "zarn_client::message::reassembler";

// The bytes a postcard reader has consumed.
std::size_t consumed(const core::PostcardReader& r, std::span<const std::uint8_t> in) {
  return in.size() - r.remaining();
}

}  // namespace

Reassembler::Reassembler(rt::Duration group_timeout, std::shared_ptr<rt::Clock> clock)
    : timeout_(group_timeout), clock_(std::move(clock)) {}

rt::TimePoint Reassembler::now() const { return clock_ ? clock_->now() : rt::clock().now(); }

std::optional<ReassembledMessage> Reassembler::reassemble_fragment(std::span<const std::uint8_t> frame) {
  if (frame.size() < core::kFrameOverhead) return std::nullopt;
  auto header = core::parse_frame_header(frame);
  if (!header) return std::nullopt;
  const auto payload = frame.subspan(core::kFrameHeaderLen, frame.size() - core::kFrameOverhead);

  if (header->msg_type == msg::STREAM_DATA) {
    core::PostcardReader r(payload);
    std::uint16_t stream_id = 0;
    std::uint64_t timestamp = 0;
    if (!r.get_u16(stream_id) || !r.get_u64(timestamp)) return std::nullopt;
    const auto data = payload.subspan(consumed(r, payload));
    return ReassembledMessage{{data.begin(), data.end()}, timestamp, stream_id};
  }
  if (header->msg_type != msg::FRAGMENT) return std::nullopt;

  core::PostcardReader r(payload);
  FragmentHeader fh;
  if (!read_postcard(r, fh)) return std::nullopt;
  const auto chunk = payload.subspan(consumed(r, payload));

  const auto key = std::make_pair(fh.stream_id, fh.timestamp);
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    if (fh.total_fragments > MAX_FRAGMENTS) {
      rt::log::warn(kReassemblerTarget,
                    "Fragment group rejected: total_fragments={} exceeds MAX_FRAGMENTS={} for stream_id={}, "
                    "timestamp={}",
                    fh.total_fragments, MAX_FRAGMENTS, fh.stream_id, fh.timestamp);
      return std::nullopt;
    }
    // The declared length comes off the wire: refuse it before anything is held for it.
    if (fh.total_length > kMaxMessageLen) {
      rt::log::warn(kReassemblerTarget,
                    "Fragment group rejected: total_length={} exceeds the largest message of {} bytes for "
                    "stream_id={}, timestamp={}",
                    fh.total_length, kMaxMessageLen, fh.stream_id, fh.timestamp);
      return std::nullopt;
    }
    if (groups_.size() >= kMaxOpenGroups) evict_oldest();
    FragmentGroup g;
    g.slots.resize(fh.total_fragments);
    g.created = now();
    g.opened = opened_++;
    g.timestamp = fh.timestamp;
    g.total_length = fh.total_length;
    g.total_fragments = fh.total_fragments;
    g.stream_id = fh.stream_id;
    it = groups_.emplace(key, std::move(g)).first;
  }
  FragmentGroup& g = it->second;
  if (fh.total_fragments != g.total_fragments || fh.total_length != g.total_length) {
    rt::log::warn(kReassemblerTarget, "Fragment group mismatch for stream_id={}, timestamp={}", fh.stream_id, fh.timestamp);
    return std::nullopt;
  }
  if (fh.fragment_index < g.total_fragments && (g.received_mask & (std::uint64_t{1} << fh.fragment_index)) == 0) {
    g.received_mask |= std::uint64_t{1} << fh.fragment_index;
    ++g.received_count;
    const std::uint64_t expected_offset = std::uint64_t{fh.fragment_index} * 1024;
    if (fh.offset != expected_offset) {
      rt::log::warn(kReassemblerTarget, "Fragment offset mismatch: expected {}, got {}", expected_offset, fh.offset);
    }
    g.slots[fh.fragment_index].emplace(chunk.begin(), chunk.end());
  }
  if (g.received_count < g.total_fragments) return std::nullopt;

  FragmentGroup done = std::move(it->second);
  groups_.erase(it);
  std::size_t sum = 0;
  for (const auto& s : done.slots) sum += s->size();
  // Pieces that do not add up to the declared length are no complete message.
  if (sum != done.total_length) {
    rt::log::warn(kReassemblerTarget,
                  "Fragment group dropped: pieces hold {} bytes, total_length={} for stream_id={}, timestamp={}",
                  sum, done.total_length, done.stream_id, done.timestamp);
    return std::nullopt;
  }
  ReassembledMessage m{{}, done.timestamp, done.stream_id};
  m.data.reserve(done.total_length);
  for (const auto& s : done.slots) m.data.insert(m.data.end(), s->begin(), s->end());
  return m;
}

void Reassembler::expire_fragment_groups() {
  const rt::TimePoint t = now();
  std::erase_if(groups_, [&](const auto& entry) {
    const FragmentGroup& g = entry.second;
    if (t - g.created <= timeout_) return false;
    rt::log::debug(kReassemblerTarget, "Fragment group timeout: stream_id={}, timestamp={}, received={}/{}", g.stream_id,
                   g.timestamp, g.received_count, g.total_fragments);
    ++lost_;
    return true;
  });
}

void Reassembler::evict_oldest() {
  auto oldest = groups_.begin();
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (it->second.opened < oldest->second.opened) oldest = it;
  }
  const FragmentGroup& g = oldest->second;
  rt::log::warn(kReassemblerTarget,
                "Fragment group evicted: {} groups are open; stream_id={}, timestamp={} lost with {}/{} fragments",
                groups_.size(), g.stream_id, g.timestamp, g.received_count, g.total_fragments);
  ++lost_;
  groups_.erase(oldest);
}

}  // namespace zarn::client
