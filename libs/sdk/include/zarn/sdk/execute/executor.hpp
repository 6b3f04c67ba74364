#pragma once
// What an executor is given and what it returns. An executor is one coroutine: it receives its ExecutorContext
// (device, parameters, cancellation token, hooks), reports through emit_executor_feedback, asks through the prompt
// hook, checks the token where it can stop cleanly, and returns Completed with the JSON text of its result or an
// SdkError (its own failures as ExecuteError with its code; 0x4103 when cancelled).
//
//   ExecuteRun my_executor(ExecutorContext ctx) {
//     if (ctx.cancel.is_cancelled()) co_return std::unexpected(SdkError::execute_error("op", kExecutorCancelled, "cancelled"));
//     emit_executor_feedback(ctx, [&] { return typed_fields_with_string(typed_fields_new("op"), "state", "busy"); });
//     co_return ExecuteResponse::completed("op", R"({"ok":true})");
//   }
//
// A run that is aborted is destroyed at its next suspension point: executors keep their clean-up in RAII guards.
// Make each awaited call in a statement of its own (`auto op = f(args); co_await std::move(op);`): g++ 12 can
// destroy the temporaries of a full-expression that holds a co_await twice.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/feedback.hpp"
#include "zarn/sdk/execute/typed_value.hpp"

namespace zarn::sdk {

// The execute status of an executor that stopped because its token was cancelled (or a prompt said Abort).
inline constexpr std::uint32_t kExecutorCancelled = 0x4103;

// A question to the caller: its kind ("pose_ready", "pose_review") and the JSON text of its payload.
struct ExecutorPrompt {
  std::string kind;
  std::string payload;
  bool operator==(const ExecutorPrompt&) const = default;
};

enum class PromptDecision : std::uint8_t {
  Continue = 0,  // keep the result and go on
  Redo = 1,      // repeat the step
  Abort = 2,
};

// The caller's prompt hook; null when none is set. It may block while the user answers (executors call it off their
// task) and must be callable from any thread.
using PromptFn = std::function<PromptDecision(ExecutorPrompt)>;
using PromptHook = std::shared_ptr<const PromptFn>;

struct ExecutorContext {
  Device device;
  TypedFields params;
  rt::CancellationToken cancel;
  FeedbackHook feedback;
  PromptHook prompt;
};

struct ExecuteResponse {
  enum class Kind : std::uint8_t {
    Acknowledged,  // a device-side action succeeded
    Completed,     // an executor finished; `summary` is the JSON text of its result
  };
  Kind kind = Kind::Acknowledged;
  std::string operation;
  std::string summary;

  static ExecuteResponse acknowledged(std::string operation) { return {Kind::Acknowledged, std::move(operation), {}}; }
  static ExecuteResponse completed(std::string operation, std::string summary) {
    return {Kind::Completed, std::move(operation), std::move(summary)};
  }
  bool operator==(const ExecuteResponse&) const = default;
};

using ExecuteResult = std::expected<ExecuteResponse, SdkError>;
// The run of a request: a coroutine frame of its own (so it is always boxed), started when first awaited.
using ExecuteRun = asio::awaitable<ExecuteResult>;

// Hands the event to the context's feedback hook, or drops it when there is none; a hook cannot fail the run.
void emit_executor_feedback(const ExecutorContext& ctx, ExecutorFeedback event);
// The same with the event built by `make` only when a hook is set.
template <class F>
  requires std::is_invocable_r_v<ExecutorFeedback, F&>
void emit_executor_feedback(const ExecutorContext& ctx, F&& make) {
  if (ctx.feedback) (*ctx.feedback)(make());
}

// One row of the operation registry.
struct ExecutorSpec {
  // Starts the executor's run; empty while the executor is not part of this build.
  std::function<ExecuteRun(ExecutorContext)> factory;
  std::vector<std::string> params;    // accepted keys, in order
  std::vector<std::string> required;  // keys that must be present, in order
  std::vector<DeviceType> device_types;  // accepted device type codes; empty: every device
};

}  // namespace zarn::sdk
