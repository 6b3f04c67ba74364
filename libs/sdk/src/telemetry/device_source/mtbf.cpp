// The MTBF tracker (mtbf.hpp). A holder that throws cannot leave the mutex unusable here, so there is no poisoned
// state to handle: every operation locks, changes one entry and unlocks.
#include "telemetry/device_source/mtbf.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "devices/error_code_log.hpp"
#include "zarn/sdk/telemetry/config.hpp"

namespace zarn::sdk::telemetry::device_source {
namespace {

struct Tracker {
  std::mutex mu;
  std::map<std::string, MtbfEntry, std::less<>> entries;
};
Tracker& tracker() {
  static Tracker* const t = new Tracker();  // never destroyed: closes may run while the process exits
  return *t;
}

error_codes::Family family_of(std::uint8_t family) {
  return family == kFamilyGlove ? error_codes::Family::Glove : error_codes::Family::Hand2;
}

}  // namespace

std::vector<std::string> reported_codes(std::uint8_t family, const core::schemas::HmsCodesFrame& frame) {
  const auto f = family_of(family);
  std::vector<std::string> out;
  for (const auto& c : frame.codes) {
    if (c.code == 0) continue;
    if (const auto* info = error_codes::code_info(f, c.code); info && (info->severity == "Warning" || info->is_test)) {
      continue;
    }
    out.push_back(error_codes::format_error_text(f, c.component_id, c.code));
  }
  return out;
}

// The generation decides who owns the entry: with 5 stored, a start from 4 or 5 changes nothing
// and one from 6 replaces it with fresh figures. State 2 means that no frame has come yet;
// mtbf_update sets 0 for a frame without reported codes and 1 for one with them.
void mtbf_start(std::string_view sn, std::uint64_t generation, std::uint8_t family) {
  auto& t = tracker();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(sn);
  if (it != t.entries.end() && it->second.generation >= generation) return;
  t.entries.insert_or_assign(std::string(sn), MtbfEntry{.generation = generation, .state = 2, .family = family});
}

// The generation check keeps a late stop of an older connection from removing the entry of a newer
// one.
void mtbf_stop(std::string_view sn, std::uint64_t generation) {
  auto& t = tracker();
  std::lock_guard lock(t.mu);
  if (auto it = t.entries.find(sn); it != t.entries.end() && it->second.generation == generation) t.entries.erase(it);
}

std::optional<MtbfReport> mtbf_update(std::string_view sn, std::uint64_t generation,
                                      const core::schemas::HmsCodesFrame& frame) {
  auto& t = tracker();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(sn);
  if (it == t.entries.end() || it->second.generation != generation) return std::nullopt;
  MtbfEntry& e = it->second;
  auto codes = reported_codes(e.family, frame);
  // Must run before the state is overwritten below, since 2 marks the first frame, the one that
  // sets the baseline.
  if (e.state == 2) e.baseline_power_on_s = frame.power_on_s;
  e.latest_power_on_s = frame.power_on_s;
  e.power_on_total_s = frame.power_on_total_s;
  e.last_fall_s = frame.last_fall_s;
  e.state = codes.empty() ? 0 : 1;
  // Codes that persist without a rising fault update the entry but send no further report.
  if (codes.empty() || !frame.fault_rising) return std::nullopt;
  return MtbfReport{std::move(codes), frame.fault_free_sec, frame.power_on_total_s / 60};
}

std::optional<MtbfReport> mtbf_take_final(std::string_view sn) {
  auto& t = tracker();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(sn);
  if (it == t.entries.end()) return std::nullopt;
  // Copied because the erase destroys the entry; a second close then finds nothing and reports
  // nothing.
  const MtbfEntry e = it->second;
  t.entries.erase(it);
  // States 1 and 2 both end here: the last frame had reported codes, or no frame came.
  if (e.state != 0) return std::nullopt;
  // The healthy time counts from the later of the last fall and the first frame. With baseline
  // 100, last fall 250 and latest 700 it is 450; when the start is not before the latest value it
  // is 0, as the unsigned subtraction would wrap.
  const std::uint32_t since = std::max(e.last_fall_s, e.baseline_power_on_s);
  return MtbfReport{{}, e.latest_power_on_s > since ? e.latest_power_on_s - since : 0, e.power_on_total_s / 60};
}

std::optional<MtbfReport> final_mtbf_report(std::string_view sn) {
  auto report = mtbf_take_final(sn);
  if (!device_telemetry_enabled()) return std::nullopt;
  return report;
}

void report_final_mtbf(std::string_view sn) {
  if (auto report = final_mtbf_report(sn)) emit_mtbf_report(std::move(*report), sn);
}

std::optional<MtbfEntry> mtbf_entry(std::string_view sn) {
  auto& t = tracker();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(sn);
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace zarn::sdk::telemetry::device_source
