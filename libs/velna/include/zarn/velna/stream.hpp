#pragma once
// The recording stream: log calls become one message each, the batcher hands them to the sink on
// its own thread.
//
//   auto sink = std::make_shared<MemorySink>();
//   auto s = RecordingStreamBuilder("Zarn Glove SN1").batcher(BatcherConfig::live()).open(sink).value();
//   s.set_time_timestamp_ns("device_time", ns);
//   s.log("world/waist/l_wrist/hand/skeleton", points, strips, tensor);  // one message
//   s.log_static("world", ViewCoordinates::right_forward_up());
//   s.flush();                                                           // until the sink took all
//
// Copies of a stream share it; when the last one goes, whatever is still pending is discarded.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/velna/error.hpp"
#include "zarn/velna/message.hpp"
#include "zarn/velna/scene.hpp"
#include "zarn/velna/sink.hpp"

namespace zarn::rt {
class Clock;
}

namespace zarn::velna {

struct BatcherConfig {
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  // Deliver once the oldest pending message is this old; nullopt: only on flush or a limit.
  std::optional<std::chrono::nanoseconds> flush_interval = std::chrono::milliseconds(16);
  std::uint64_t flush_bytes = 2u << 20;   // deliver once this much is pending
  std::uint64_t flush_rows = kNever;      // deliver once this many rows are pending
  // Kept for the settings' sake: our messages keep their log order, so nothing is ever re-sorted.
  std::uint64_t max_rows_if_unsorted = 8192;
  // Pending and undelivered bytes past which the oldest timed data is dropped (never static data
  // or layout, and never a log call's failure).
  std::uint64_t max_bytes_in_flight = 100u << 20;

  // The live stream's settings.
  static BatcherConfig live() { return {}; }
  // A stream that delivers only when flushed.
  static BatcherConfig never() { return {std::nullopt, kNever, kNever, 256, 100u << 20}; }
};

enum class FlushOutcome : std::uint8_t { Completed, TimedOut, Failed };

struct FlushStatus {
  FlushOutcome outcome = FlushOutcome::Completed;
  std::optional<Error> error;  // when Failed
};

class RecordingStream;

class RecordingStreamBuilder {
 public:
  explicit RecordingStreamBuilder(std::string application_id);
  // A random version-4 UUID unless given.
  RecordingStreamBuilder& recording_id(std::string id);
  RecordingStreamBuilder& batcher(BatcherConfig config);
  // The clock the batcher's flush interval runs on (tests move a manual one); the system clock
  // by default.
  RecordingStreamBuilder& clock(std::shared_ptr<rt::Clock> clock);
  // Starts the batcher; the first message is the recording's own (application and recording id).
  Result<RecordingStream> open(std::shared_ptr<Sink> sink) const;

 private:
  std::string application_id_;
  std::optional<std::string> recording_id_;
  BatcherConfig batcher_;
  std::shared_ptr<rt::Clock> clock_;
};

class RecordingStream {
 public:
  const std::string& application_id() const;
  const std::string& recording_id() const;

  // Timelines: every later timed log carries the current value of each timeline set.
  // Duration: seconds x 10^9 + nanoseconds, saturating at 2^63 - 1 ns.
  Result<void> set_time_duration(std::string_view timeline, std::uint64_t seconds, std::uint32_t nanos);
  Result<void> set_time_duration_ns(std::string_view timeline, std::int64_t ns);
  Result<void> set_time_timestamp_ns(std::string_view timeline, std::int64_t ns);

  // One message holding every component of the records given.
  template <Record... R>
  Result<void> log(std::string_view entity_path, const R&... records) {
    return log_components(entity_path, false, collect(records...));
  }
  // Static: no time; a later static value of a component at the entity replaces the earlier one.
  template <Record... R>
  Result<void> log_static(std::string_view entity_path, const R&... records) {
    return log_components(entity_path, true, collect(records...));
  }
  Result<void> log_components(std::string_view entity_path, bool is_static, std::vector<Component> components);
  Result<void> send_chunk(Chunk chunk);
  // One layout transmission: the layout messages in order, then the activation (active and
  // default) last; nothing else comes between them.
  Result<void> send_layout(std::vector<Message> layout, const std::string& layout_id);

  // Waits until the sink has accepted everything logged so far; fails when the sink failed.
  Result<void> flush();
  FlushStatus flush_for(std::chrono::milliseconds timeout);

  // Timed messages dropped because the in-flight limit was reached.
  std::uint64_t dropped_messages() const;

 private:
  struct Core;
  friend class RecordingStreamBuilder;
  explicit RecordingStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  template <Record... R>
  static std::vector<Component> collect(const R&... records) {
    std::vector<Component> out;
    (records.append_to(out), ...);
    return out;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace zarn::velna
