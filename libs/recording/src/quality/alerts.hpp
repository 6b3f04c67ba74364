#pragma once
// Threshold alerts: a metric above its threshold for 1 s fires, and fires again at most every 30 s while it
// stays above. Alerts go on a broadcast of 64; nobody listening is a WARN, and the alert still counts.

#include <array>
#include <cstdint>
#include <string>

#include "zarn/recording/quality.hpp"
#include "zarn/runtime/broadcast.hpp"

namespace zarn::recording {

struct AlertRule {
  std::string metric;
  double threshold = 0.0;
  std::uint64_t hold_ns = 1'000'000'000;
  std::uint64_t cooldown_ns = 30'000'000'000;
  bool breaching = false;
  std::uint64_t breach_start = 0;
  bool fired = false;
  std::uint64_t last_fired = 0;
};

// The values the rules look at, by metric.
struct AlertValues {
  double frame_drop_rate = 0.0;
  double sync_offset_ms = 0.0;
  double frame_jitter_us = 0.0;
};

struct AlertManager {
  std::array<AlertRule, 3> rules;  // frame_drop_rate, sync_offset_ms, frame_jitter_us
  rt::broadcast::Sender<RecordingAlert> alerts;
  std::uint32_t fired = 0;
};

inline constexpr std::size_t kAlertCapacity = 64;

AlertManager new_alert_manager();
void evaluate_alerts(AlertManager& m, const AlertValues& values, std::uint64_t now);

}  // namespace zarn::recording
