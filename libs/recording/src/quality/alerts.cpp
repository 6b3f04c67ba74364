/*
 * Runs each threshold rule through a small state machine: not breaching, breaching but held back,
 * fired and cooling down. The state lives in the rules themselves and moves only when
 * evaluate_alerts is called, so hold and cooldown times are as fine as the caller's interval.
 */
#include "alerts.hpp"

#include <fmt/format.h>

#include "../event.hpp"
#include "window.hpp"

namespace zarn::recording {

AlertManager new_alert_manager() {
  return AlertManager{{AlertRule{"frame_drop_rate", 0.05}, AlertRule{"sync_offset_ms", 10.0},
                       AlertRule{"frame_jitter_us", 5000.0}},
                      rt::broadcast::channel<RecordingAlert>(kAlertCapacity).first,
                      0};
}

namespace {

void fire(AlertManager& m, AlertRule& rule, double value, std::uint64_t now) {
  // Counted before sending, so an alert without a receiver is still in the total.
  ++m.fired;
  RecordingAlert alert{rule.metric, fmt::format("{} = {:.4f} exceeded threshold {:.4f}", rule.metric, value,
                                                rule.threshold),
                       value, rule.threshold};
  if (!m.alerts.send(std::move(alert))) {
    log_event(rt::log::Level::Warn, "zarn_recording::alert",
              "Failed to send recording alert: no active receivers (channel closed)", {{"metric", rule.metric}});
  }
  rule.fired = true;
  rule.last_fired = now;
}

}  // namespace

void evaluate_alerts(AlertManager& m, const AlertValues& values, std::uint64_t now) {
  // The values are matched to the rules by position, so this order must follow the one in
  // new_alert_manager.
  const double by_rule[] = {values.frame_drop_rate, values.sync_offset_ms, values.frame_jitter_us};
  for (std::size_t i = 0; i < m.rules.size(); ++i) {
    AlertRule& rule = m.rules[i];
    const double value = by_rule[i];
    // Written as a negation so that a NaN value ends the breach too. Equality is no breach: a drop
    // rate of exactly 0.05 doesn't count. fired and last_fired are kept, so a short dip doesn't
    // cut the cooldown.
    if (!(value > rule.threshold)) {
      rule.breaching = false;
      continue;
    }
    if (!rule.breaching) {
      rule.breaching = true;
      rule.breach_start = now;
      continue;
    }
    // With a breach first seen at 10 s, evaluations before 11 s do nothing and the one at 11 s
    // fires. If the value stays high, the next alert comes at 41 s or later.
    if (saturating_sub(now, rule.breach_start) < rule.hold_ns) continue;
    if (rule.fired && saturating_sub(now, rule.last_fired) < rule.cooldown_ns) continue;
    fire(m, rule, value, now);
  }
}

}  // namespace zarn::recording
