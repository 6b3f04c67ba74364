#pragma once
// What the thumb-opposition item of a ZH2 hand returns to the doctor: the evaluation's result kind, why the run
// ended, the per-finger results and the parameters it could not put back. Plain records; the report is built from
// them by the doctor command.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::doctor {

// Why a changed parameter was left on the device.
enum class RestoreIssueReason : std::uint8_t {
  PriorNotRead = 0,           // the value before the check was not read; the joint keeps the applied value
  SkippedUnsafeShutdown = 1,  // no restore was tried: the shutdown was not proven safe
  WriteFailed = 2,            // the restore values were invalid or the write failed
  NotVerified = 3,            // the read-back failed or did not match
};

struct MitPrior {
  float kp = 0;
  float kd = 0;
  friend bool operator==(const MitPrior&, const MitPrior&) = default;
};

// A control mode of 255 is a joint whose prior mode is not known.
inline constexpr std::uint8_t kUnknownControlMode = 255;

// The values of one parameter before the check changed them, one entry per joint.
using PriorValues =
    std::variant<std::vector<std::uint8_t>, std::vector<std::optional<float>>, std::vector<std::optional<MitPrior>>>;

struct RestoreIssue {
  std::string param = {};  // "control_mode", "effort_limit" or "mit_params"
  std::vector<std::uint32_t> targets = {};  // joint indices 0 to 19
  PriorValues prior = std::vector<std::uint8_t>{};
  RestoreIssueReason reason = RestoreIssueReason::PriorNotRead;
};

// The evaluation's verdict over the whole recording.
enum class OppositionResultKind : std::uint8_t { Completed, FeedbackChecksFailed, Incomplete };

// Why the run ended; 2 and 3 are both "other failure".
enum class OppositionEndReason : std::uint8_t {
  TimeOut = 0,
  FingerStall = 1,
  Failure = 2,
  LoopFailure = 3,
  UnsafeEnd = 4,
  None = 255,
};

struct ForceStageResult {
  std::string label = {};     // "COMPLETE" or "NOT_RUN"
  std::uint32_t force_n = 0;  // whole newtons
};

struct OppositionFingerResult {
  std::string finger = {};  // "index", "middle", "ring", "pinky"
  std::string result = {};  // "PASS", "FAIL" or "NOT_RUN"
  std::vector<ForceStageResult> stages = {};
};

struct ThumbOppositionOutcome {
  // The evaluation's result kind; none when the run was not evaluated.
  std::optional<OppositionResultKind> result_kind = {};
  std::optional<std::string> message = {};
  OppositionEndReason reason = OppositionEndReason::None;
  std::array<bool, 4> stalled_fingers = {};  // index, middle, ring, pinky
  std::uint64_t stall_limit_s = 10;
  std::vector<OppositionFingerResult> fingers = {};  // index, middle, ring, pinky
  std::optional<std::vector<RestoreIssue>> device_changes = {};
  bool safe = false;  // the shutdown was confirmed safe
  // What the run warns of beside its result (the release guard's findings), in the order they arose.
  std::vector<std::string> warnings = {};
};

}  // namespace zarn::doctor
