#pragma once
// The answers to the tactile calibration's prompts, read from the keyboard: before each motion ("pose_ready")
// and after its recording ("pose_review"). Called by the executor on the SDK's blocking thread.

#include <string_view>

#include "zarn/runtime/cancel.hpp"
#include "zarn/sdk/execute/executor.hpp"

namespace zarn::cli::calib::tactile {

// What the wearer is asked to do for the motion of that step name.
std::string_view motion_instruction(std::string_view step_name);

// Any failure (a payload that does not read, a key that cannot be read) is printed and answers Abort. Ctrl+C
// at a prompt answers Abort and cancels `token` as well.
sdk::PromptDecision answer_tactile_prompt(const sdk::ExecutorPrompt& prompt, rt::CancellationToken token);

// What the request's prompt handler captures.
struct TactilePromptContext {
  rt::CancellationToken token;
};
// The handler's entry: the prompt with the captured context, answered by answer_tactile_prompt unchanged.
sdk::PromptDecision forward_tactile_prompt(const TactilePromptContext& context, sdk::ExecutorPrompt prompt);
// The request's prompt handler, holding a clone of the request's token.
sdk::PromptFn tactile_prompt_responder(rt::CancellationToken token);

}  // namespace zarn::cli::calib::tactile
