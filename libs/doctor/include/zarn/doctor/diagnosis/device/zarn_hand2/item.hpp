#pragma once
// The thumb-opposition item of a ZH2 hand, start to end: hand side, readiness (with a one-time take-over of a hand
// left Enabled), controller, configuration and enable, the 5 ms control loop with its checks and the stall rule,
// the per-finger evaluation, the safe shutdown and restore, and the outcome the doctor turns into its report.
//
// It blocks its worker thread; the cancel check is the only state it shares. Every wait is a context field, so
// tests can shorten them.
//
//   auto outcome = run_thumb_opposition_item(dev, {.sn = "ZH2K...", .cancelled = [&] { return flag.load(); }});

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "zarn/doctor/diagnosis/device/zarn_hand2/hand_control.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/item_outcome.hpp"

namespace zarn::doctor {

struct ThumbOppositionContext {
  std::string sn;
  hand::CancelCheck cancelled = [] { return false; };
  // Told each warning of the release guard (the outcome lists them too).
  std::function<void(const std::string&)> warn = [](const std::string&) {};
  // Told what the hand is doing whenever that changes: the phase, then the finger and its stage
  // ("index finger (1 of 4): pressing at 4 N").
  std::function<void(const std::string&)> progress = [](const std::string&) {};
  feedback::Duration time_limit = std::chrono::seconds(120);
  feedback::Duration readiness = std::chrono::seconds(3);
  feedback::Duration readiness_poll = std::chrono::milliseconds(2);
  feedback::Duration tick = std::chrono::milliseconds(5);
  std::chrono::seconds stall_limit{10};
  hand::HandControlTiming timing = {};
};

// The item's outcome; an error only when the serial number tells no hand side ("cannot determine handedness from
// Hand 2 serial number {sn}").
std::expected<ThumbOppositionOutcome, std::string> run_thumb_opposition_item(const sdk::Device& hand,
                                                                            const ThumbOppositionContext& context);

// "index", "middle", "ring", "pinky" for fingers 1 to 4.
std::string_view doctor_finger_name(std::size_t finger);
// "stage 1 approach timed out after 10 s on: index, ring".
std::string stage1_timeout_message(const std::array<bool, 4>& stalled, std::uint64_t seconds);
// "{step} failed".
std::string step_error(std::string_view step);

}  // namespace zarn::doctor
