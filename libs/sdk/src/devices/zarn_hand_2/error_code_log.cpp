// The ZH2 hand's error-code events: the attached notice with what was active before power-off, and a diff that
// knows the device's lists can be cut short.
#include <algorithm>
#include <map>

#include "devices/error_code_log.hpp"

namespace zarn::sdk::error_codes {

inline constexpr std::size_t kHand2PairBound = 64;

// Turns one frame into events in a fixed order: on the first frame Attached and the codes from
// before power-off, then the changes against state.active, and last the count of missed ones.
// Codes of 0 are skipped in both lists.
std::vector<ErrorEvent> hand2_error_events(ErrorCodeState& state, const core::schemas::HmsCodesFrame& frame) {
  using K = ErrorEvent::Kind;
  std::vector<ErrorEvent> out;
  ++state.frames;
  // The attached flag makes this block run once per state; later frames do not repeat the
  // power-off history.
  if (!state.attached) {
    state.attached = true;
    out.push_back({.kind = K::Attached,
                   .power_on_total_s = frame.power_on_total_s,
                   .power_on_s = frame.power_on_s,
                   .fault_free_sec = frame.fault_free_sec,
                   .last_fall_s = frame.last_fall_s,
                   .fault_rising = frame.fault_rising});
    std::vector<core::schemas::HmsErrorCode> before;
    for (const auto& c : frame.before_power_off) {
      if (c.code != 0) before.push_back(c);
    }
    // Groups the codes by component; the stable sort keeps the device's order within each
    // component.
    std::ranges::stable_sort(before, {}, &core::schemas::HmsErrorCode::component_id);
    for (const auto& c : before) out.push_back({.kind = K::BeforePowerOff, .pair = {c.component_id, c.code}});
    if (frame.before_power_off_missed != 0) {
      out.push_back({.kind = K::BeforePowerOffMissed, .count = frame.before_power_off_missed});
    }
  }
  std::vector<CodePair> pairs;
  // The smallest nonzero code listed for each component. A component that lists none has no entry,
  // which the truncation test below relies on.
  std::map<std::uint8_t, std::uint16_t> lowest;
  for (const auto& c : frame.codes) {
    if (c.code == 0) continue;
    pairs.emplace_back(c.component_id, c.code);
    auto [it, fresh] = lowest.emplace(c.component_id, c.code);
    if (!fresh) it->second = std::min(it->second, c.code);
  }
  auto diff = diff_active_codes(state.active, pairs, true, kHand2PairBound);
  state.active = std::move(diff.active);
  const auto& truncated = frame.truncated_components;
  for (const auto& ch : diff.changes) {
    // An absent code counts as cleared unless truncation could explain it. If truncated component
    // 3 lists 0x20 and 0x30, a vanished 0x10 is kept, but a vanished 0x25 is cleared, since it
    // lies above the lowest listed code.
    if (!ch.activated) {
      const auto [component, code] = ch.pair;
      const auto low = lowest.find(component);
      // The device listed only this component's higher codes: the lower one may merely not have fit.
      if (std::ranges::find(truncated, component) != truncated.end() && low != lowest.end() && low->second > code) {
        // Goes back in after state.active took over the diff's result, so a later frame can still
        // report the code as cleared.
        state.active.insert(ch.pair);
        continue;
      }
    }
    out.push_back({.kind = ch.activated ? K::Activated : K::Cleared, .pair = ch.pair});
  }
  if (frame.missed != 0) out.push_back({.kind = K::Missed, .count = frame.missed});
  return out;
}

}  // namespace zarn::sdk::error_codes
