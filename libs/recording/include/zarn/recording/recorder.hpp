#pragma once
// A running recording: one task per channel that takes records from its source, one encoder task that alone
// writes the MCAP file and counts, and the handle through which the caller watches and stops it.
//
//   auto h = start_recorder("run/recording.mcap", config, devices);   // on a runtime thread; never waits
//   auto progress = h->progress();                                   // latest RecorderProgress
//   StopResult r = co_await h->stop();                               // the file is finished either way
//   if (r && !r->channel_failure) ...r->summary...                   // a second stop: NotRecording
//
// Every frame a source produced that the file does not hold is counted per channel under one cause:
// queue_full (the frame queue was full, the newest frame dropped), write_lost (refused by the writer, lost with
// a chunk, or arriving after a full disk), source_lag (the source's receiver fell behind) and sequence_gap
// (numbers of a Device-scope channel's frame headers that never arrived).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/recording/config.hpp"
#include "zarn/recording/encoder.hpp"
#include "zarn/recording/error.hpp"
#include "zarn/recording/quality.hpp"
#include "zarn/recording/source.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/broadcast.hpp"
#include "zarn/runtime/watch.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::rt {
class Runtime;
}

namespace zarn::recording {

// Frames of one channel (or of all) that the file does not hold, by cause.
struct FrameDrops {
  std::uint64_t queue_full = 0;
  std::uint64_t write_lost = 0;
  std::uint64_t source_lag = 0;
  std::uint64_t sequence_gap = 0;

  std::uint64_t total() const { return queue_full + write_lost + source_lag + sequence_gap; }
  FrameDrops& operator+=(const FrameDrops& o);
  friend bool operator==(const FrameDrops&, const FrameDrops&) = default;
};

// One channel's frames: taken from its source, held by the file, and the rest by cause. A device that numbers
// its frames sent received + source_lag + sequence_gap of them; received = written + queue_full + write_lost.
struct ChannelFrames {
  std::string topic;  // as registered ("/tf")
  std::uint16_t channel_id = 0;
  std::uint64_t received = 0;
  std::uint64_t written = 0;
  FrameDrops dropped;
  friend bool operator==(const ChannelFrames&, const ChannelFrames&) = default;
};

struct RecordingSummary {
  // The file.
  std::vector<ChannelMessageCount> channels;  // by channel id
  std::uint64_t messages_written = 0;
  std::uint64_t size_bytes = 0;
  double duration_s = 0.0;  // from the start of the encoder task to the finish
  // How the channels delivered.
  QualitySummary quality;
  // What the file does not hold.
  std::vector<ChannelFrames> frames;  // in configuration order
  FrameDrops dropped;                 // summed over the channels
  // Set when the disk filled: the file holds what was written before, and was finished into its reserve.
  std::optional<std::string> storage_error;
};

// A finished file, with the first channel failure when a channel task failed (the stop then failed; the
// summary still says what the file holds).
struct StoppedRecording {
  RecordingSummary summary;
  std::optional<RecordingError> channel_failure;
};
// Errors: NotRecording, EncoderPanic, McapFinish (the file could not be finished) and the like.
using StopResult = std::expected<StoppedRecording, RecordingError>;

// Stand-ins for tests and benches.
struct RecorderHooks {
  std::shared_ptr<const mcap::FileHooks> file;  // the writer's file-system calls
  // Replaces the "data.recording_stop" telemetry event.
  std::function<void(std::uint64_t duration_ms)> stop_telemetry;
  // The wall clock that stamps receive times (ns since the epoch).
  std::function<std::uint64_t()> receive_clock;
  // Called in the encoder before it writes each frame, with the frames it has taken so far (may block).
  std::function<void(std::uint64_t frames_taken)> before_write;
};

struct RecordingState;

class RecordingHandle {
 public:
  RecordingHandle(RecordingHandle&&) noexcept;
  RecordingHandle& operator=(RecordingHandle&&) noexcept;
  // A handle still recording starts the clean-up in the background (drop_recording_handle).
  ~RecordingHandle();

  // Stops the channels, has the encoder finish the file and gives its summary. The finishing goes on when the
  // caller stops waiting. Called again: NotRecording.
  asio::awaitable<StopResult> stop();
  bool recording() const;

  rt::watch::Receiver<RecorderProgress> progress() const;
  rt::watch::Receiver<QualitySnapshot> quality() const;
  rt::broadcast::Receiver<RecordingAlert> subscribe_alerts() const;

  struct Parts;
  explicit RecordingHandle(std::unique_ptr<Parts> parts);

 private:
  friend void drop_recording_handle(RecordingHandle& handle);
  std::unique_ptr<Parts> parts_;
};

// Cancels the recording's stop token and finishes it in the background on the runtime it started on; a
// failure is only logged. A stopped handle releases nothing more.
void drop_recording_handle(RecordingHandle& handle);

// Opens the channel's source; how start_recorder_with gets them.
using OpenSource = std::function<std::expected<RecordingSubscriptionPtr, RecordingError>(const ChannelConfig&)>;

// Creates the file, registers the channels, opens one source per channel through the recording schema
// dispatch, writes "recording_info" and starts the tasks; returns at once. Must run on a runtime thread. On
// failure the opened sources are released and the file, if created, is finished with what it holds.
std::expected<RecordingHandle, RecordingError> start_recorder(const std::filesystem::path& path,
                                                              const RecorderConfig& config,
                                                              const std::map<std::string, sdk::Device>& devices,
                                                              RecorderHooks hooks = {});
// The same with the sources opened by `open` (the devices only name themselves in the metadata).
std::expected<RecordingHandle, RecordingError> start_recorder_with(const std::filesystem::path& path,
                                                                   const RecorderConfig& config,
                                                                   const std::vector<std::string>& device_serials,
                                                                   const OpenSource& open, RecorderHooks hooks = {});

// The "data.recording_stop" event with its duration, unless telemetry is off.
void emit_recording_stop_telemetry(std::uint64_t duration_ms);

}  // namespace zarn::recording
