/*
 * Turns one captured pose into an MCAP file and the manifest entry that describes it.
 * write_calibration_step settles a receive time for each frame, derives the window from those
 * times, writes everything to a temporary file and links that to the final name. Failures travel
 * up as texts and end as warnings, so the caller gets a manifest entry either way. Transforms are
 * checked only once the file is in place, and a problem there marks the step incomplete but keeps
 * the file.
 */
#include "execute/executors/calibrate/calibration_recording/step_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "execute/executors/calibrate/calibration_recording/mcap_file.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

namespace fs = std::filesystem;

// At equal times the static edges come first, then the EMF frame, then the moving edges.
enum class Kind : std::uint8_t { TfStatic = 0, Emf = 1, Tf = 2 };

struct Entry {
  std::uint64_t time_ns = 0;
  Kind kind = Kind::Emf;
  std::uint16_t channel = 0;
  std::string json;
};

std::uint64_t ns_of(SystemTime time) { return static_cast<std::uint64_t>(time.time_since_epoch().count()); }
std::string millis_text(std::uint64_t ns) { return rfc3339_utc_millis(SystemTime(std::chrono::nanoseconds(ns))); }

// frame_times runs parallel to step.frames: entry i is the log time of frame i, so it needs at
// least as many entries.
McapResult<> write_step_file(const fs::path& temp, std::string_view device_name, const StepCapture& step,
                             const std::vector<std::uint64_t>& frame_times, StepWindow window) {
  auto file = create_mcap_file(temp, device_name);
  if (!file) return std::unexpected(file.error());
  if (auto meta = write_mcap_metadata(*file, "calibration_step",
                                      {{"index", std::to_string(step.index)},
                                       {"pose_name", step.pose_name},
                                       {"effective_window_start_ns", std::to_string(window.start_ns)},
                                       {"effective_window_end_ns", std::to_string(window.end_ns)}});
      !meta) {
    return meta;
  }
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < step.frames.size(); ++i) {
    entries.push_back({frame_times[i], Kind::Emf, file->emf_channel, core::schemas::serialize_json(step.frames[i])});
  }
  for (const auto& message : step.tf) entries.push_back({message.received_ns, Kind::Tf, file->tf_channel, message.json});
  for (const auto& message : step.tf_static) {
    entries.push_back({message.received_ns, Kind::TfStatic, file->tf_static_channel, message.json});
  }
  // The entries were collected topic by topic, so they are merged into time order here. With a
  // static message, a frame and a /tf message all at 100, the static one is written first and the
  // /tf one last; the stable sort keeps capture order among entries of the same kind and time.
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    return std::pair(a.time_ns, a.kind) < std::pair(b.time_ns, b.kind);
  });
  for (const auto& entry : entries) {
    if (auto written = write_mcap_message(*file, entry.channel, entry.time_ns, entry.json); !written) return written;
  }
  return finish_mcap_file(*file);
}

McapResult<> place_step_file(const fs::path& temp, const fs::path& target) {
  // link() refuses an existing target where rename() would replace it: the final name is never overwritten.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    const std::error_code ec(errno, std::generic_category());
    if (ec == std::errc::file_exists) return std::unexpected(fmt::format("calibration step file already exists: {}", target.string()));
    return std::unexpected(fmt::format("failed to move {} to {}: {}", temp.string(), target.string(), ec.message()));
  }
  // Both names now refer to the same finished file, so failing to remove the temporary one is not
  // an error. The sync comes last to cover the new name as well as the removal.
  std::error_code ignored;
  fs::remove(temp, ignored);
  if (auto synced = sync_parent_dir(target); !synced) return std::unexpected(synced.error().message);
  return {};
}

}  // namespace

StepManifest write_calibration_step(const fs::path& run_dir, std::string_view device_name, const StepCapture& step,
                                    const EmfReceiveTimes& times, const RunIdSource& ids, RecordingWarnings& warnings) {
  const std::uint64_t now_ns = ns_of(ids.now());
  std::vector<std::uint64_t> frame_times;
  // A frame with no recorded receive time gets the current time, which keeps one entry for each
  // frame.
  for (const auto& frame : step.frames) frame_times.push_back(times.find(frame).value_or(now_ns));
  StepWindow window{now_ns, now_ns};
  if (!frame_times.empty()) {
    const auto [least, greatest] = std::ranges::minmax(frame_times);
    window = {least, greatest};
  }

  const fs::path target = run_dir / step.file;
  // The temporary file sits in the target's own directory because a hard link cannot cross file
  // systems.
  const fs::path temp = target.parent_path() / step_temp_file_name(step.index, step.pose_name, ids.uuid());
  McapResult<> written;
  std::error_code exists_error;
  // symlink_status does not follow links, so even a dangling link counts as a taken name. This
  // early test saves writing a file in vain; the link call in place_step_file still decides if the
  // name appears meanwhile.
  if (fs::symlink_status(target, exists_error).type() != fs::file_type::not_found) {
    written = std::unexpected(fmt::format("calibration step file already exists: {}", target.string()));
  } else {
    written = write_step_file(temp, device_name, step, frame_times, window);
    if (written) written = place_step_file(temp, target);
    // Clears a partly written or unplaced file; after a successful placement the name is normally
    // gone already.
    std::error_code ignored;
    fs::remove(temp, ignored);
  }

  bool complete = written.has_value();
  if (!written) {
    warnings.warn(fmt::format("failed to write calibration step {}: {}", step.pose_name, written.error()));
  } else {
    for (auto& problem : step_transform_problems(step.pose_name, step.tf, step.tf_static, window.start_ns)) {
      warnings.warn(std::move(problem));
      complete = false;
    }
  }
  return StepManifest{.index = step.index,
                      .pose_name = step.pose_name,
                      .started_at = millis_text(window.start_ns),
                      .ended_at = millis_text(window.end_ns),
                      .file = step.file,
                      .attempts = step.attempts,
                      .discarded_frames = step.discarded_frames,
                      .effective_frames = step.frames.size(),
                      .complete = complete};
}

}  // namespace zarn::sdk::calibration_recording
