// The ZH2 joint numbering and the link summary of its joint_diagnostics frames.
#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "devices/zarn_hand_2/handlers.hpp"

namespace zarn::sdk::zh2 {
namespace {

// Nodes are numbered from 1 to 25 in blocks of five per finger: nodes 1 to 5 belong to the first
// finger, 6 to 10 to the second, and so on. The index arithmetic below therefore subtracts 1
// first.
constexpr std::uint16_t kNodes = 25;
constexpr std::uint16_t kNodesPerFinger = 5;
constexpr std::size_t kTactileNode = 4;  // the fifth node of a finger
constexpr std::uint16_t kNeverSampled = 0xFFFF;
// Real ages stop one below kNeverSampled, so a very old sample cannot be mistaken for one that was
// never taken.
constexpr std::uint16_t kAgeCap = 0xFFFE;

// Compares in 64 bits before narrowing, so an excess value sticks at the maximum instead of
// wrapping: 70000 becomes 65535 in 16 bits, not 4464.
template <class T>
T saturate(std::uint64_t v) {
  return static_cast<T>(std::min<std::uint64_t>(v, std::numeric_limits<T>::max()));
}

}  // namespace

std::optional<std::size_t> zh2_joint_index(std::uint16_t node) {
  if (node == 0 || node > kNodes) return std::nullopt;
  const std::size_t slot = (node - 1) % kNodesPerFinger;
  // Fingertips have no joint, so joint indexes run four to a finger while nodes run five. Node 8
  // has slot 2 on finger 1 and gives 4 * 1 + 2 = 6; node 10 has slot 4 and gives none.
  if (slot >= kTactileNode) return std::nullopt;
  return 4 * ((node - 1) / kNodesPerFinger) + slot;
}

// Joint 6 gives "index_S3". The finger wraps modulo five, so an index past 19 repeats a label (20
// reads "thumb_S1") instead of reading beyond the array.
std::string zh2_joint_label(std::size_t joint) {
  static constexpr std::array<std::string_view, 5> kFingers = {"thumb", "index", "middle", "ring", "pinky"};
  return fmt::format("{}_S{}", kFingers[(joint / 4) % kFingers.size()], joint % 4 + 1);
}

// Unlike zh2_joint_index, this also answers for fingertip nodes: node 10 reads
// fingers[1].nodes[4].
std::pair<std::uint8_t, std::uint32_t> node_comm_stats(const CommDiagSnapshot& snapshot, std::uint16_t node) {
  if (node == 0 || node > kNodes || !snapshot.payload_present) return {0, 0};
  const auto& n = snapshot.diagnostics.fingers[(node - 1) / kNodesPerFinger].nodes[(node - 1) % kNodesPerFinger];
  return {n.response_rate_pct, n.timeout_total};
}

core::schemas::Hand2CommSummary build_comm_summary(const CommDiagSnapshot& snapshot,
                                                   std::chrono::system_clock::time_point now) {
  core::schemas::Hand2CommSummary s;
  s.age_ms = kNeverSampled;
  // A last success later than `now`, possible when the wall clock is set back, must be excluded:
  // its negative difference would pass the cap and wrap in the unsigned cast.
  if (snapshot.payload_present && snapshot.last_success && *snapshot.last_success <= now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *snapshot.last_success).count();
    s.age_ms = static_cast<std::uint16_t>(std::min<std::int64_t>(ms, kAgeCap));
  }
  if (snapshot.payload_present) {
    for (std::size_t f = 0; f < snapshot.diagnostics.fingers.size(); ++f) {
      const auto& tip = snapshot.diagnostics.fingers[f].nodes[kTactileNode];
      // Bit f stands for finger f, so the first and third tips online give 0b101. Only the value 1
      // counts as online; rate and timeouts are copied either way.
      if (tip.online == 1) s.tactile_online_mask |= static_cast<std::uint8_t>(1u << f);
      s.tactile_response_rate_pct[f] = tip.response_rate_pct;
      s.tactile_timeout_total[f] = tip.timeout_total;
    }
  }
  const auto& e2e = snapshot.stream_totals;
  s.e2e_received = saturate<std::uint32_t>(e2e.received);
  s.e2e_lost = saturate<std::uint32_t>(e2e.missed);
  s.e2e_reordered = saturate<std::uint16_t>(e2e.reordered);
  s.e2e_duplicates = saturate<std::uint16_t>(e2e.duplicates);
  s.e2e_window_loss_x100 = snapshot.host_loss;
  // Without link counters the three rpc fields keep the values the summary was constructed with.
  if (snapshot.link_counters) {
    s.rpc_total = saturate<std::uint32_t>(snapshot.link_counters->requests);
    s.rpc_retries = saturate<std::uint16_t>(snapshot.link_counters->retries);
    s.rpc_timeouts = saturate<std::uint16_t>(snapshot.link_counters->timeouts);
  }
  s.comm_get_failures = snapshot.failed_polls;
  s.sdk_dropped = saturate<std::uint32_t>(e2e.dropped);
  return s;
}

}  // namespace zarn::sdk::zh2
