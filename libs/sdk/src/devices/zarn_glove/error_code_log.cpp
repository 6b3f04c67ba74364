// The glove's error-code events: the attached notice with the history read at start, the diff, the full table.
#include "devices/error_code_log.hpp"

namespace zarn::sdk::error_codes {

// Turns one frame into events in the order attached, changes, table full. The state carries the
// active codes over, so frames must come in order.
std::vector<ErrorEvent> glove_error_events(ErrorCodeState& state, const core::schemas::HmsCodesFrame& frame) {
  using K = ErrorEvent::Kind;
  std::vector<ErrorEvent> out;
  ++state.frames;
  if (!state.attached) {
    state.attached = true;
    out.push_back({.kind = K::Attached,
                   .power_on_s = frame.power_on_s,
                   .fault_free_sec = frame.fault_free_sec,
                   .last_fall_s = frame.last_fall_s});
    // Events held back until now follow the attached notice, once.
    out.insert(out.end(), state.pending.begin(), state.pending.end());
    state.pending.clear();
  }
  std::vector<CodePair> pairs;
  for (const auto& c : frame.codes) pairs.emplace_back(c.component_id, c.code);
  auto diff = diff_active_codes(state.active, pairs, false, 0);
  state.active = std::move(diff.active);
  for (const auto& ch : diff.changes) out.push_back({.kind = ch.activated ? K::Activated : K::Cleared, .pair = ch.pair});
  // Not compared with the previous frame: a table that stays full gives this event again on each
  // frame.
  if (frame.missed != 0) out.push_back({.kind = K::TableFull, .count = frame.missed});
  return out;
}

}  // namespace zarn::sdk::error_codes
