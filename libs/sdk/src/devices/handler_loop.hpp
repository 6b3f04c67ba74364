#pragma once
// The loop every stream-driven handler runs (the glove's, the ZH2's, the example device's): take the next
// upstream message, turn it into an output message (or skip it), send that, and end when the upstream closes or
// nobody reads the output any more. Lags are counted and logged. What a handler computes, its log texts and the
// deviations some handlers make (no lag report, a silent close) are given to it.
//
//   auto rx = start_handler_loop(runtime, std::move(upstream), 16,
//                                typed_step<ImuData>(target, text, [f](const ImuData& s) { return fuse(*f, s); }), loop);

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::glove {

struct HandlerLoop {
  std::string_view target;      // diagnostic target of the records
  std::string_view lagged_text;  // "{}" the number of messages lost
  std::string_view closed_text;
  std::string serial;     // device serial number, for the stream statistics
  std::string lag_topic;  // the name the lag is counted under
  bool report_lag = true;  // count lags in the stream statistics
  bool log_close = true;   // a DEBUG record when the upstream closes
  bool end_on_failed_send = true;  // else the task runs on until its upstream closes
  std::function<void()> on_start{};  // run in the task before the first message, when set
  std::function<void()> after_send{};  // run after each message a receiver took, when set
};

// One upstream message in, an output message or nothing (skipped) out.
using HandlerStep = std::function<std::optional<HubMessage>(const std::vector<std::uint8_t>&)>;

// Makes the output channel of that capacity, starts the loop on it as a detached task on the runtime and returns the
// channel's receiver.
rt::broadcast::Receiver<HubMessage> start_handler_loop(const rt::RuntimeHandle& runtime,
                                                       rt::broadcast::Receiver<HubMessage> upstream,
                                                       std::size_t capacity, HandlerStep step, HandlerLoop loop);

// The record encoded as a message.
template <class T>
HubMessage encode_message(const T& record) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  core::serialize_postcard(record, *bytes);  // into a growable buffer: cannot fail
  return bytes;
}

// A step that decodes In (a failure logs `decode_failed` with the error and skips the message), computes Out (or
// nothing: skipped) and encodes it.
template <class In, class F>
HandlerStep typed_step(std::string_view target, std::string_view decode_failed, F compute) {
  return [target, decode_failed, compute = std::move(compute)](
             const std::vector<std::uint8_t>& bytes) mutable -> std::optional<HubMessage> {
    auto in = core::deserialize_postcard<In>(bytes);
    if (!in) {
      rt::log::warn(target, fmt::runtime(decode_failed), core::to_string(in.error()));
      return std::nullopt;
    }
    std::optional out = compute(*in);
    if (!out) return std::nullopt;
    return encode_message(*out);
  };
}

}  // namespace zarn::sdk::glove
