#pragma once
// Everything `record teleop` does once the glove and the hand are attached: plan the channels, create the run,
// start the recorder (again without the optional channels when it fails), wait for every required channel,
// record until the operator, the teleoperation or a failed channel stops it, finish the file and the manifest,
// and report. Ctrl+C and SIGTERM are alike: the first finishes the file, a second one during the finish leaves
// at once with exit code 130 and a partial capture.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/command.hpp"
#include "commands/record/display.hpp"
#include "commands/record/plan.hpp"
#include "commands/record/run_dir.hpp"
#include "commands/record/tracker.hpp"
#include "zarn/recording/recorder.hpp"
#include "zarn/runtime/optional_branch.hpp"
#include "zarn/runtime/signal.hpp"

namespace zarn::sdk {
class SdkManager;
}

namespace zarn::cli::record {

inline constexpr std::chrono::seconds kReadinessWait{8};

struct RecordSession {
  OutputMode mode = OutputMode::Human;
  sdk::SdkManager& manager;
  TeleopPair pair;
  recording::RecorderHooks hooks = {};  // tests: a slow finish
  std::optional<std::chrono::milliseconds> progress_period = {};  // tests; else by the terminal
  DisplayStreams io = {};
};

CommandResult run_record_flow(RecordSession& session);

// The process's Ctrl+C and SIGTERM from now on. A listener that cannot be installed never fires.
struct StopSignals {
  std::optional<rt::SignalListener> ctrl_c;
  std::optional<rt::SignalListener> term;

  static StopSignals listen();
  using Branch = rt::OptionalBranch<rt::SignalListener::PressBranch>;
  Branch on_ctrl_c() { return Branch{ctrl_c ? std::optional(ctrl_c->on_press()) : std::nullopt}; }
  Branch on_term() { return Branch{term ? std::optional(term->on_press()) : std::nullopt}; }
};

// Success once the quality snapshot has an entry for every required topic; "recording channels closed during
// startup" when the recorder is gone first.
asio::awaitable<std::expected<void, Error>> wait_for_required_channels(rt::watch::Receiver<recording::QualitySnapshot> quality,
                                                                      std::vector<std::string> required);
struct Interrupted {};
// The readiness wait (8 s) raced against Ctrl+C and SIGTERM.
using Readiness = std::variant<std::monostate, Error, Interrupted>;
asio::awaitable<Readiness> await_recording_ready(const rt::watch::Receiver<recording::QualitySnapshot>& quality,
                                                 const std::vector<std::string>& required, StopSignals& signals);

// The handle's stop, in a task of its own, raced against a fresh Ctrl+C or SIGTERM: ForcedExit when a signal
// comes first (the stop task is left running).
asio::awaitable<FinishResult> stop_recorder_or_force(std::shared_ptr<recording::RecordingHandle> handle);

// The recording loop, from the run marked as recording to the first stop cause.
struct LoopInputs {
  OutputMode mode = OutputMode::Human;
  std::string run_id;
  std::filesystem::path capture;
  std::string glove_sn;
  std::string hand_sn;
  std::vector<std::string> required;  // topics
  std::chrono::steady_clock::duration progress_period{};
  std::chrono::steady_clock::time_point started;  // the recording became ready
  DisplayStreams io;
};
struct LoopEnd {
  StopReason reason = StopReason::User;
  std::optional<Error> failure;               // a display operation failed: the reason is aborted
  std::vector<std::string> stalled_required;  // required topics confirmed as stalled
  ChannelActivityTracker tracker;
  std::chrono::steady_clock::time_point set_up;  // when the loop began waiting
};
asio::awaitable<LoopEnd> run_recording_loop(const LoopInputs& in, sdk::SdkManager& manager,
                                            recording::RecordingHandle& handle, StopSignals& signals);

}  // namespace zarn::cli::record
