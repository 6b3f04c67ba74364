// The stream statistics registry and the sequence tracker.
#include "zarn/sdk/subscription/stream_stats.hpp"

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>

#include "zarn/core/schemas/schema_ops.hpp"

namespace zarn::sdk {
namespace {

using Key = std::pair<std::string, std::string>;

// Heterogeneous look-up so that a hit takes no copy of the key.
struct KeyLess {
  using is_transparent = void;
  // Compares device first, then topic, member by member, so that a pair of string views can be
  // looked up among pairs of strings.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::tie(a.first, a.second) < std::tie(b.first, b.second);
  }
};

// `lock` guards the map alone: an entry's counters are atomic and its tracker has a mutex of its
// own, so a holder of the shared pointer updates it without this lock. Nothing here erases an
// entry, so counts outlast a single subscription.
struct Registry {
  std::shared_mutex lock;
  std::map<Key, StreamSeqStatsPtr, KeyLess> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives until the process ends, past every static destructor
  return *r;
}

// Applies `effect` to the pair's entry, creating it if needed, with the registry lock held throughout.
template <class Effect>
auto with_entry(std::string_view device, std::string_view topic, Effect effect) {
  Registry& r = registry();
  const std::pair<std::string_view, std::string_view> probe{device, topic};
  {
    // A hit needs only the shared lock, so effects may run at the same time on one entry; an
    // effect must keep to atomics or to methods that lock the tracker.
    std::shared_lock read(r.lock);
    if (auto it = r.entries.find(probe); it != r.entries.end()) return effect(it->second);
  }
  std::unique_lock write(r.lock);
  // Searched again, as another thread may have added the pair between the two locks.
  auto it = r.entries.find(probe);
  if (it == r.entries.end()) {
    it = r.entries.emplace(Key{std::string(device), std::string(topic)}, std::make_shared<StreamSeqStats>()).first;
  }
  return effect(it->second);
}

// A failed exchange reloads `v`, so the loop retries with the value just seen and stops at 0
// instead of wrapping to the largest number.
void decrement_unless_zero(std::atomic<std::uint64_t>& counter) {
  std::uint64_t v = counter.load();
  while (v != 0 && !counter.compare_exchange_weak(v, v - 1)) {
  }
}

// A counter that fell gives 0 instead of a huge wrapped difference; `missed` can fall, since late
// messages take counts back.
std::uint64_t rise(std::uint64_t previous, std::uint64_t current) { return current > previous ? current - previous : 0; }

}  // namespace

void StreamSeqStats::set_expected_stride(std::uint16_t stride) {
  std::lock_guard g(tracker_);
  // stream_stats_observe_seq divides by the stride, so 0 must not be stored.
  expected_stride_ = stride == 0 ? 1 : stride;
  last_seq_.reset();
}

void StreamSeqStats::reset_tracker() {
  std::lock_guard g(tracker_);
  last_seq_.reset();
}

std::uint16_t StreamSeqStats::expected_stride() const {
  std::lock_guard g(tracker_);
  return expected_stride_;
}

std::optional<std::uint16_t> StreamSeqStats::last_seq() const {
  std::lock_guard g(tracker_);
  return last_seq_;
}

// Forgets the last sequence number but keeps the counters: the next message becomes the new
// starting point, and the jump from an earlier stream is not counted as loss.
StreamSeqStatsPtr stream_stats_entry(std::string_view device, std::string_view topic) {
  return with_entry(device, topic, [](const StreamSeqStatsPtr& e) {
    e->reset_tracker();
    return e;
  });
}

void set_stream_seq_stride(std::string_view device, std::string_view topic, std::uint16_t stride) {
  with_entry(device, topic, [&](const StreamSeqStatsPtr& e) { e->set_expected_stride(stride); });
}

void add_lagged_messages(std::string_view device, std::string_view topic, std::uint64_t n) {
  with_entry(device, topic, [&](const StreamSeqStatsPtr& e) { e->dropped.fetch_add(n); });
}

// Walks the whole registry. Each counter is loaded on its own, so totals taken while messages
// arrive are not a snapshot of one instant.
StreamStatsTotals device_stream_stats_totals(std::string_view device) {
  Registry& r = registry();
  StreamStatsTotals t;
  std::shared_lock read(r.lock);
  for (const auto& [key, e] : r.entries) {
    if (key.first != device) continue;
    t.received += e->received.load();
    t.missed += e->missed.load();
    t.duplicates += e->duplicates.load();
    t.reordered += e->reordered.load();
    t.dropped += e->dropped.load();
  }
  return t;
}

// Reads seven bits per byte, lowest group first, until a byte without the top bit. The bytes 0xAC
// 0x02 give 44 + (2 << 7) = 300. A payload that ends too early gives nullopt; bytes after the
// number are ignored.
std::optional<std::uint32_t> read_varint_u32(std::span<const std::uint8_t> payload) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    if (i >= payload.size()) return std::nullopt;
    const std::uint8_t byte = payload[i];
    // Four bytes already supply 28 bits, so the fifth may add only four more; this also refuses a
    // fifth byte that asks for a sixth.
    if (i == 4 && byte > 15) return std::nullopt;
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

void stream_stats_observe_seq(StreamSeqStats& stats, std::uint16_t seq) {
  stats.received.fetch_add(1);
  std::lock_guard g(stats.tracker_);
  if (!stats.last_seq_) {
    stats.last_seq_ = seq;
    return;
  }
  const std::uint16_t stride = stats.expected_stride_;
  // The subtraction wraps at 16 bits, so going from 65535 to 0 is a step of 1 and not a jump back.
  const std::uint16_t d = static_cast<std::uint16_t>(seq - *stats.last_seq_);
  if (d == 0) {
    stats.duplicates.fetch_add(1);
    return;
  }
  if (d != stride) {
    if (d >= 32768) {  // behind the last one (exactly half-way counts as behind)
      stats.reordered.fetch_add(1);
      // A late message was counted as missed when the stream jumped over it, so one is taken back.
      // `last_seq_` stays at the newest number.
      decrement_unless_zero(stats.missed);
      return;
    }
    // With stride 2, going from 10 to 16 gives d = 6 and 6 / 2 - 1 = 2 missed. A forward step that
    // is no multiple of the stride counts nothing but still moves the tracker.
    if (d % stride == 0) stats.missed.fetch_add(d / stride - 1);
  }
  stats.last_seq_ = seq;
}

bool stream_has_readable_seq(core::schemas::SchemaId id, core::schemas::PayloadEncoding encoding) {
  using namespace core::schemas;
  if (encoding != PayloadEncoding::Postcard) return false;
  const SchemaOps* ops = schema_ops_by_id(id);
  if (!ops) return false;
  const TypeDescriptor& type = ops->descriptor();
  if (type.kind != Kind::Record || type.fields.empty()) return false;
  const TypeDescriptor* first = type.fields.front().type;
  return first != nullptr && first->kind == Kind::Record && first->name == "FrameHeader";
}

// Works on the growth between two totals: 90 more received and 10 more missed give 10 * 10000 /
// 100 = 1000. With no growth in either the result is 0, which also avoids dividing by zero.
std::uint16_t loss_ratio_per_10000(const StreamStatsTotals& previous, const StreamStatsTotals& current) {
  const std::uint64_t received = rise(previous.received, current.received);
  const std::uint64_t missed = rise(previous.missed, current.missed);
  if (received + missed == 0) return 0;
  const std::uint64_t ratio = missed * 10000 / (received + missed);
  return static_cast<std::uint16_t>(ratio > 65535 ? 65535 : ratio);
}

}  // namespace zarn::sdk
