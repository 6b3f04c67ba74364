// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Turning a configuration into a running recording: the file, its channels and metadata, the sources, then
// the tasks. Nothing is started before everything that can fail has succeeded.
#include <fmt/format.h>

#include "../event.hpp"
#include "handle_parts.hpp"
#include "zarn/recording/schema_dispatch.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::recording {
namespace {

constexpr std::string_view kStartTarget = "zarn_recording::recorder";
// Stands in for a schema id the registry does not hold, so that such a channel still gets a valid
// schema record that accepts any JSON object.
constexpr std::string_view kObjectSchema = R"({"type":"object"})";

RecordingError invalid(std::string text) { return RecordingError::of(RecordingErrorKind::InvalidConfig, std::move(text)); }

// Whole seconds since the epoch as decimal text; the fraction is dropped, so 1700000000.9 s gives
// "1700000000". A clock set before 1970 gives "0", so the text never carries a minus sign.
std::string start_time_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? "0" : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Owns a source between its opening and the start of its task. Until then, dropping the vector is
// all the clean-up a failed start needs.
struct OpenedChannel {
  RecordingSubscriptionPtr source;
  std::uint16_t id = 0;
  // Set for Device scope only: a gap in the header numbers means a lost frame only when the stream
  // comes from one device.
  bool numbered = false;
};

}  // namespace

std::expected<RecordingHandle, RecordingError> start_recorder_with(const std::filesystem::path& path,
                                                                   const RecorderConfig& config,
                                                                   const std::vector<std::string>& device_serials,
                                                                   const OpenSource& open, RecorderHooks hooks) {
  // Both refusals come before the file is created, so neither leaves one behind.
  if (config.channels.empty()) return std::unexpected(invalid("no channels configured"));
  auto runtime = rt::Runtime::current();
  if (!runtime) return std::unexpected(invalid("the recorder must start on a runtime thread"));

  // Creates the file on disk. A path that already exists is refused as an IO error and not
  // overwritten.
  auto encoder = create_mcap_writer(path, config.compression, config.chunk_size, hooks.file);
  if (!encoder) return std::unexpected(encoder.error());
  auto [frame_tx, frame_rx] = rt::mpsc::channel<RecordedFrame>(kFrameQueueCapacity);
  // Each channel task gets a child of this token, while the token itself goes into the
  // RecordingState, from which the supervisor stops them.
  rt::CancellationToken stop;

  // On any failure below, the opened sources are released with this vector and the encoder's writer finishes
  // the file with what it holds.
  std::vector<OpenedChannel> opened;
  std::vector<QualityChannel> quality_channels;
  std::vector<EncoderChannel> encoder_channels;
  // The three vectors grow together, one entry per configured channel. The spawn loop below relies
  // on it: index i must mean the same channel in opened and in encoder_channels.
  for (const ChannelConfig& c : config.channels) {
    const std::string_view schema = schema_registry_lookup(c.schema_id).value_or(kObjectSchema);
    // The id returned here ties everything together: the frames, the quality channel and the
    // encoder's counts all refer to the channel by it.
    auto id = mcap_register_channel(*encoder, c.topic, "jsonschema", schema);
    if (!id) return std::unexpected(id.error());
    auto source = open(c);
    if (!source) return std::unexpected(source.error());
    opened.push_back({std::move(*source), *id, c.scope == ChannelScope::Device});
    // The encoder stores topics with a leading slash, so "tf" is "/tf" in the file. The same form
    // is built here so that the quality and encoder entries carry the name a reader of the file
    // sees.
    const std::string topic = c.topic.starts_with('/') ? c.topic : "/" + c.topic;
    quality_channels.push_back({*id, c.expected_rate_hz, topic});
    // The counters are shared by two owners, the channel task that adds to them and the encoder
    // that reads them, and so outlive whichever ends first.
    encoder_channels.push_back({*id, topic, std::make_shared<ChannelCounters>()});
  }

  std::string devices;
  // Joins with commas and no trailing one: serials A and B give "A,B", and an empty list gives an
  // empty text.
  for (const auto& sn : device_serials) devices += (devices.empty() ? "" : ",") + sn;
  const mcap::StringMap info{{"channel_count", std::to_string(config.channels.size())},
                             {"compression", std::string(to_string(config.compression))},
                             {"devices", devices},
                             {"start_time", start_time_text()}};
  // The last step that can fail. It comes before any task exists, so returning here has no task to
  // stop.
  if (auto ok = mcap_write_metadata(*encoder, "recording_info", info); !ok) return std::unexpected(ok.error());

  // From here on nothing fails.
  std::vector<rt::JoinHandle<ChannelTaskResult>> channel_tasks;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    // The source is moved out and the task becomes its only owner. frame_tx is copied, so each
    // task holds its own sender, and the clock hook is copied because every task needs it.
    channel_tasks.push_back(rt::spawn(
        runtime, channel_recorder_task(ChannelTaskArgs{std::move(opened[i].source), opened[i].id, frame_tx,
                                                       stop.child_token(), encoder_channels[i].counters,
                                                       opened[i].numbered, hooks.receive_clock})));
  }
  auto [control_tx, control_rx] = rt::mpsc::channel<EncoderControl>(kControlQueueCapacity);
  auto [progress_tx, progress_rx] = rt::watch::channel<RecorderProgress>(RecorderProgress{});
  auto [quality_tx, quality_rx] = rt::watch::channel<QualitySnapshot>(QualitySnapshot{});
  AlertManager alerts = new_alert_manager();
  // Copied out for the handle before alerts is moved into the quality state below; taking it
  // afterwards would read a moved-from object.
  rt::broadcast::Sender<RecordingAlert> alert_tx = alerts.alerts;

  EncoderState es{.encoder = std::move(*encoder),
                  .frames = std::move(frame_rx),
                  .control = std::move(control_rx),
                  .channels = std::move(encoder_channels),
                  .quality = new_quality_state(quality_channels, std::move(progress_tx), std::move(quality_tx),
                                               std::move(alerts), 0),
                  .last_log_time = 0,
                  .started = {},
                  .refused = {},
                  .storage_error = std::nullopt,
                  .frames_taken = 0,
                  .before_write = std::move(hooks.before_write)};
  auto encoder_handle = rt::spawn(runtime, encoder_task(std::move(es)));
  { auto released = std::move(frame_tx); }  // the queue closes when the last channel task ends
  // The default telemetry function is used only when the hooks supply none.
  RecordingState state{std::move(channel_tasks), std::move(control_tx), stop, std::move(encoder_handle),
                       hooks.stop_telemetry ? std::move(hooks.stop_telemetry) : emit_recording_stop_telemetry};

  log_event(rt::log::Level::Info, kStartTarget, "Recording started",
            {{"path", path.string()}, {"channels", std::to_string(config.channels.size())}});
  auto parts = std::make_unique<RecordingHandle::Parts>(RecordingHandle::Parts{
      runtime, std::move(state), std::move(progress_rx), std::move(quality_rx), std::move(alert_tx)});
  return RecordingHandle(std::move(parts));
}

// Supplies the real sources: start_recorder_with does the work, and the lambda here decides which
// kind of subscription each channel gets.
std::expected<RecordingHandle, RecordingError> start_recorder(const std::filesystem::path& path,
                                                              const RecorderConfig& config,
                                                              const std::map<std::string, sdk::Device>& devices,
                                                              RecorderHooks hooks) {
  std::vector<std::string> serials;
  // The map iterates in key order, so the serials in the metadata are sorted. Every device passed
  // in is listed, whether or not a channel uses it.
  for (const auto& [sn, device] : devices) serials.push_back(sn);
  // Capturing by reference is enough because start_recorder_with calls this only while it runs and
  // does not keep it.
  const OpenSource open = [&](const ChannelConfig& c) -> std::expected<RecordingSubscriptionPtr, RecordingError> {
    // A channel may read one topic and record under another: with topic "/a" and source_path "/b"
    // it subscribes to "/b" and the file shows "/a".
    const std::string_view source_path = c.source_path ? *c.source_path : c.topic;
    // Global channels leave here, before the serial number is looked at, since they need no
    // device.
    if (c.scope == ChannelScope::Global) return global_recording_subscription_for_schema(c.schema_id, source_path);
    // This check must precede the look-up, which dereferences the optional.
    if (!c.device_sn) {
      log_event(rt::log::Level::Error, kStartTarget, "Device-scope channel missing device_sn", {{"channel", c.topic}});
      return std::unexpected(invalid(fmt::format("channel '{}' has Device scope but no device_sn", c.topic)));
    }
    auto device = devices.find(*c.device_sn);
    if (device == devices.end()) {
      log_event(rt::log::Level::Error, kStartTarget, "Device not found for channel subscription",
                {{"channel", c.topic}, {"device_sn", *c.device_sn}});
      return std::unexpected(invalid(fmt::format("device '{}' not found", *c.device_sn)));
    }
    // The set is keyed by the recorded topic, not by source_path.
    if (config.published_channels.contains(c.topic)) {
      return published_recording_subscription_for_schema(c.schema_id, device->second, source_path);
    }
    return recording_subscription_for_schema(c.schema_id, device->second, source_path);
  };
  return start_recorder_with(path, config, serials, open, std::move(hooks));
}

}  // namespace zarn::recording
