#include "zarn/sdk/device/comm_diag.hpp"

#include <map>
#include <mutex>
#include <string>

namespace zarn::sdk {
namespace {

struct Slots {
  std::mutex mu;
  std::map<std::string, CommDiagSnapshot, std::less<>> by_device;
};

Slots& slots() {
  static auto* s = new Slots;  // process-wide, outlives every poll task
  return *s;
}

}  // namespace

void comm_diag_record_poll(CommDiagSnapshot& snapshot,
                           const std::optional<core::schemas::HandCommunicationDiagnostics>& polled,
                           std::chrono::system_clock::time_point now, const StreamStatsTotals& totals) {
  if (polled) {
    snapshot.payload_present = true;
    snapshot.diagnostics = *polled;
    snapshot.last_success = now;
  } else if (snapshot.failed_polls < 0xFFFF) {
    ++snapshot.failed_polls;
  }
  snapshot.host_loss = loss_ratio_per_10000(snapshot.stream_totals, totals);
  snapshot.stream_totals = totals;
}

std::optional<CommDiagSnapshot> comm_diag_snapshot(std::string_view device_name) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  auto it = s.by_device.find(device_name);
  if (it == s.by_device.end()) return std::nullopt;
  return it->second;
}

void store_comm_diag_snapshot(std::string_view device_name, const CommDiagSnapshot& snapshot) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.by_device.insert_or_assign(std::string(device_name), snapshot);
}

}  // namespace zarn::sdk
