#include "commands/sub/sub.hpp"

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <string>

#include "commands/device_lists.hpp"
#include "commands/device_session.hpp"
#include "telemetry/usage.hpp"
#include "zarn/runtime/runtime.hpp"
#include "commands/resource_values.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/manager/zenoh_connect.hpp"
#include "zarn/client/value_conversion.hpp"
#include "zarn/core/schemas/schema_ops.hpp"

namespace zarn::cli::sub {

SubFrame decode_raw_frame(std::optional<core::schemas::SchemaId> schema, core::schemas::PayloadEncoding encoding,
                          std::span<const std::uint8_t> payload) {
  SubFrame frame;
  decode_raw_frame(schema ? core::schemas::convertible_schema_ops(*schema) : nullptr, encoding, payload, frame);
  return frame;
}

void decode_raw_frame(const core::schemas::SchemaOps* ops, core::schemas::PayloadEncoding encoding,
                      std::span<const std::uint8_t> payload, SubFrame& frame) {
  frame.len = payload.size();
  if (!ops) return;  // no id, or one without conversion: frames without value, and no failure
  auto value = client::decode_frame_with_ops(*ops, payload, encoding);
  if (value) {
    frame.value.emplace(std::move(*value));
  } else {
    // The display text alone: the codec's own message is not part of the line.
    frame.failure = std::string(value.error().to_string()) + "; possible device/CLI version mismatch or data corruption";
  }
}

asio::awaitable<std::expected<void, Error>> sub_topic(const sdk::Device& device, std::string topic,
                                                      LoopOptions options, LoopSinks sinks) {
  const DeviceLists lists = device_lists(device);
  const std::string stripped = strip_leading_slash(topic);
  if (!check_resource_known(lists.view(), stripped)) {
    co_return std::unexpected(Error(sdk::SdkError::path_not_found(std::string(topic)).to_string()));
  }
  const std::array<std::string, 2> candidates{std::string(topic), stripped};
  if (auto allowed = check_operation_allowed(lists.view(), candidates, topic, PathOperation::Sub); !allowed) {
    co_return std::unexpected(Error(std::move(allowed.error())));
  }
  const auto schema = public_schema_id(lists, topic);
  const bool is_virtual = is_virtual_resource(device, topic);
  const auto not_recognized = [&] {
    return Error("virtual resource '" + std::string(topic) + "' is not recognized by this CLI, cannot subscribe");
  };
  if (is_virtual && (!schema || core::schemas::convertible_schema_ops(*schema) == nullptr)) {
    co_return std::unexpected(not_recognized());
  }

  // Armed before anything is subscribed: a run that cannot be interrupted cleanly does not start.
  std::optional<rt::CtrlCListener> ctrl_c;
  if (!options.limit || *options.limit > 0) {
    auto listener = rt::CtrlC::listen();
    if (!listener) co_return std::unexpected(Error("cannot listen for Ctrl+C: " + listener.error().message()));
    ctrl_c = std::move(*listener);
  }

  std::unique_ptr<FrameSource> source;
  LoopOptions loop = options;
  if (is_virtual) {
    auto opened = open_virtual_source(device, topic, *schema);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!*opened) co_return std::unexpected(not_recognized());
    source = std::move(**opened);
    loop.action = "serialize";
    sinks.err("subscribed to '" + std::string(topic) + "' (virtual, Ctrl+C to stop)\n");
  } else {
    auto opened = co_await open_raw_source(device, topic, schema, payload_encoding(lists, topic));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    source = std::move(*opened);
    loop.action = "decode";
    sinks.err("subscribed to '" + std::string(topic) + "' (Ctrl+C to stop)\n");
  }
  LoopEnd end = co_await sub_print_loop(*source, ctrl_c, loop, sinks);
  source.reset();
  if (end.error) co_return std::unexpected(std::move(*end.error));
  co_return std::expected<void, Error>{};
}

}  // namespace zarn::cli::sub

namespace zarn::cli {

CommandResult run_sub(CommandEnv& env, const SubArgs& args) {
  telemetry::track_sub_session(args.topic, args.count);
  auto ended = with_device(env, args.target, [&](const sdk::Device& device) {
    // A device stream is printed on the thread that receives its samples where that can be: a frame then wakes
    // one thread, not two. A virtual topic's frames come through the SDK's own tasks.
    std::optional<rt::RuntimeHandle> receiver;
    if (!is_virtual_resource(device, args.topic)) receiver = client::stream_receiver_runtime(*device.client_device());
    // A hand that restarted answers at its own endpoint with a new session: no frame of the old one will come.
    auto why_quiet = [record = device.client_device()]() -> std::optional<std::string> {
      if (!client::zenoh_device_restarted(*record, sub::kRestartProbeWait)) return std::nullopt;
      return std::string("the device restarted (a new Zenoh session answers at its own endpoint)");
    };
    auto flow = sub::sub_topic(device, args.topic,
                               {.limit = args.count, .mode = env.output_mode, .quiet_notice = sub::kQuietNotice,
                                .why_quiet = std::move(why_quiet)},
                               sub::LoopSinks::console(receiver.has_value()));
    if (receiver) return (*receiver)->block_on(std::move(flow));
    if (auto runtime = rt::Runtime::current()) return runtime->block_on(std::move(flow));
    return (*rt::Runtime::multi_thread())->block_on(std::move(flow));
  });
  if (!ended) return std::unexpected(std::move(ended.error()));
  return ExitCode{0};
}

}  // namespace zarn::cli
