/*
 * Keeps the open streams in a small vector searched linearly, and works out which samples are owed
 * at a given time. The clock and the rates come from the caller on each call, so a rate change
 * takes effect without reopening a stream.
 */
#include "stream_table.hpp"

#include <algorithm>

namespace zarn::sim {
namespace {

// Never returns 0, which also keeps the division in take_due valid.
std::uint16_t rate_or_default(std::uint16_t hz) { return hz != 0 ? hz : StreamTable::kDefaultRateHz; }

}  // namespace

std::optional<std::uint16_t> StreamTable::open(StreamKind kind, std::uint16_t node_id, std::uint16_t resource_id,
                                               std::string path, Clock::time_point now) {
  // This limit also guarantees that the id search below ends, since few ids can be taken. The
  // counter wraps past 65535, skipping 0 and ids still open.
  if (entries_.size() >= kMaxStreams) return std::nullopt;
  auto taken = [&](std::uint16_t id) {
    return std::ranges::any_of(entries_, [&](const Entry& e) { return e.view.stream_id == id; });
  };
  while (next_id_ == 0 || taken(next_id_)) ++next_id_;
  Entry e;
  e.view.stream_id = next_id_++;
  e.view.kind = kind;
  e.view.node_id = node_id;
  e.view.resource_id = resource_id;
  e.view.path = std::move(path);
  e.next_due = now;
  entries_.push_back(std::move(e));
  return entries_.back().view.stream_id;
}

bool StreamTable::close(std::uint16_t stream_id) {
  return std::erase_if(entries_, [&](const Entry& e) { return e.view.stream_id == stream_id; }) > 0;
}

void StreamTable::clear() { entries_.clear(); }

// The pointer refers into entries_, so do not keep it across open, close or clear.
StreamView* StreamTable::find(std::uint16_t stream_id) {
  auto it = std::ranges::find_if(entries_, [&](const Entry& e) { return e.view.stream_id == stream_id; });
  return it == entries_.end() ? nullptr : &it->view;
}

std::vector<StreamTable::Due> StreamTable::take_due(Clock::time_point now, const RateOf& rate_of) {
  std::vector<Due> out;
  for (Entry& e : entries_) {
    if (e.view.kind != StreamKind::Subscribed || e.view.stopped || e.next_due > now) continue;
    const std::uint16_t hz = rate_or_default(rate_of(e.view.path));
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
    // At 100 Hz, a stream 35 ms behind sends four samples, due 35, 25, 15 and 5 ms ago. One 250 ms
    // behind sends a single sample stamped now, and the skipped ones use up no sample numbers.
    if (now - e.next_due > kCatchUp) e.next_due = now;
    while (e.next_due <= now) {
      out.push_back({e.view.stream_id, e.view.node_id, e.view.path, e.next_sample++, e.next_due});
      // Stepping from the due time, not from now, keeps late calls from shifting the schedule.
      e.next_due += period;
    }
  }
  return out;
}

// Empty when no subscribed stream is running; the time may already have passed.
std::optional<StreamTable::Clock::time_point> StreamTable::next_due() const {
  std::optional<Clock::time_point> out;
  for (const Entry& e : entries_) {
    if (e.view.kind != StreamKind::Subscribed || e.view.stopped) continue;
    if (!out || e.next_due < *out) out = e.next_due;
  }
  return out;
}

std::vector<StreamView> StreamTable::views(const RateOf& rate_of) const {
  std::vector<StreamView> out;
  for (const Entry& e : entries_) {
    StreamView v = e.view;
    // Only the returned copy gets the current rate; the stored view stays unchanged.
    if (v.kind == StreamKind::Subscribed) v.rate_hz = rate_or_default(rate_of(v.path));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zarn::sim
