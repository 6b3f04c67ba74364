#pragma once
// The execute request: an operation started by name on one device, with typed parameters, optional hooks and a
// cancellation token. The run validates the parameters against the operation's registry row, checks the device
// type, then runs the row's executor, or, for an operation without a row, triggers the device's action resource
// of that name. Nothing is sent and no executor state exists before both checks pass.
//
//   auto request = execute_builder_new(device, "calibrate")
//                      .with_bool("include_quality_metrics", true)
//                      .on_feedback([tx](ExecutorFeedback e) { tx.try_send(std::move(e)); });
//   auto token = request.cancel_token();                       // cancel() asks the executor to stop
//   auto run = rt::spawn(execute_into_future(std::move(request)));
//   auto ctrl_c = rt::CtrlC::listen();                          // once, before the run
//   auto r = co_await rt::select_biased(run.on_join(), ctrl_c->on_press(), rt::on_deadline(end));
//   // r.index() != 0: token.cancel() and wait for the executor's own 0x4103, or run.abort() to drop it at its
//   // next suspension point (a job in flight on the blocking pool runs to its end; its result is thrown away).

#include <string>
#include <string_view>

#include "zarn/runtime/cancel.hpp"
#include "zarn/sdk/execute/executor.hpp"

namespace zarn::sdk {

struct ExecuteBuilder {
  std::string operation;
  Device device;
  TypedFields params;
  rt::CancellationToken cancel;
  FeedbackHook feedback;
  PromptHook prompt;

  // Each sets the parameter (a later value of the key replaces the earlier one). The && forms give the builder on.
  ExecuteBuilder& with_string(std::string key, std::string value) &;
  ExecuteBuilder& with_bool(std::string key, bool value) &;
  ExecuteBuilder& with_f64(std::string key, double value) &;
  ExecuteBuilder& with_f32(std::string key, float value) &;
  ExecuteBuilder& with_u32(std::string key, std::uint32_t value) &;
  ExecuteBuilder with_string(std::string key, std::string value) && { return std::move(with_string(std::move(key), std::move(value))); }
  ExecuteBuilder with_bool(std::string key, bool value) && { return std::move(with_bool(std::move(key), value)); }
  ExecuteBuilder with_f64(std::string key, double value) && { return std::move(with_f64(std::move(key), value)); }
  ExecuteBuilder with_f32(std::string key, float value) && { return std::move(with_f32(std::move(key), value)); }
  ExecuteBuilder with_u32(std::string key, std::uint32_t value) && { return std::move(with_u32(std::move(key), value)); }

  // Set (replace) the hooks.
  ExecuteBuilder& on_feedback(FeedbackFn hook) &;
  ExecuteBuilder& on_prompt(PromptFn hook) &;
  ExecuteBuilder on_feedback(FeedbackFn hook) && { return std::move(on_feedback(std::move(hook))); }
  ExecuteBuilder on_prompt(PromptFn hook) && { return std::move(on_prompt(std::move(hook))); }

  // A clone of the request's token: cancelling it, before or during the run, asks the executor to stop.
  rt::CancellationToken cancel_token() const { return cancel; }

 private:
  ExecuteBuilder& set(std::string key, TypedValue value);
};

// The request for `operation` on the device: no parameters, a new token, no hooks.
ExecuteBuilder execute_builder_new(Device device, std::string operation);

// Internal "Operation ... does not accept parameters, got: [...]" for an operation without a row and with
// parameters; for a row, Internal "Missing required parameter ..." (required keys in the row's order) or
// "Unknown parameter '<key>' ..., allowed: [...]".
std::expected<void, SdkError> validate_execute_params(const ExecuteBuilder& builder);

// The run: validation, the device-type check, then the executor's result unchanged, or Acknowledged for a device
// action. A row whose executor is not in this build gives UnsupportedOperation "operation '<op>' is not available
// in this build" once the checks pass.
ExecuteRun executor_builder_run(ExecuteBuilder builder);

// The request moved into its run, to be awaited, spawned or raced by the caller.
ExecuteRun execute_into_future(ExecuteBuilder builder);

}  // namespace zarn::sdk
