#pragma once
// The answers to the tactile calibration's prompts, read from the keyboard: before each motion ("pose_ready")
// and after its recording ("pose_review"). Called by the executor on the SDK's blocking thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/sdk/execute/executor.hpp"

namespace zarn::cli::calib::tactile {

// What the wearer is asked to do for the motion of that step name.
std::string_view motion_instruction(std::string_view step_name);

// Why the prompts could not be answered (the first failure), kept for the command's outcome: a run that
// cannot prompt is not one the operator cancelled.
class PromptFailures {
 public:
  void record(Error error);
  std::optional<Error> first() const;

 private:
  mutable std::mutex m_;
  std::optional<Error> first_;
};

// Any failure (a payload that does not read, a key that cannot be read) is printed, recorded in `failures` when
// given, and answers Abort. Ctrl+C at a prompt answers Abort, cancels `token` and counts as a press of Ctrl+C
// for the run's two stages (the terminal's raw mode had kept it from being a signal).
sdk::PromptDecision answer_tactile_prompt(const sdk::ExecutorPrompt& prompt, rt::CancellationToken token,
                                          PromptFailures* failures = nullptr);

// --non-interactive: the motion's instruction and a 3 s count-down before each recording, the review's warnings
// after it; every prompt is accepted (Abort once `token` is cancelled).
sdk::PromptDecision announce_tactile_prompt(const sdk::ExecutorPrompt& prompt, const rt::CancellationToken& token,
                                            std::chrono::milliseconds count_down = std::chrono::seconds(3));

// What the request's prompt handler captures.
struct TactilePromptContext {
  rt::CancellationToken token;
  std::shared_ptr<PromptFailures> failures = std::make_shared<PromptFailures>();
};
// The handler's entry: the prompt with the captured context, answered by answer_tactile_prompt.
sdk::PromptDecision forward_tactile_prompt(const TactilePromptContext& context, sdk::ExecutorPrompt prompt);
// The request's prompt handler, holding a clone of the request's token; its failures go to `failures`.
sdk::PromptFn tactile_prompt_responder(rt::CancellationToken token, std::shared_ptr<PromptFailures> failures);
// The unattended handler (announce_tactile_prompt).
sdk::PromptFn tactile_prompt_announcer(rt::CancellationToken token);

}  // namespace zarn::cli::calib::tactile
