#include "commands/record/manifest.hpp"

#include <array>
#include <utility>

#include "commands/record/field_reader.hpp"
#include "report/emit.hpp"

namespace zarn::cli::record {
namespace {

constexpr std::array<std::pair<RecordingStatus, std::string_view>, 5> kStatuses{{
    {RecordingStatus::Preparing, "preparing"},
    {RecordingStatus::Recording, "recording"},
    {RecordingStatus::Completed, "completed"},
    {RecordingStatus::Partial, "partial"},
    {RecordingStatus::Failed, "failed"},
}};
constexpr std::array<std::pair<StopReason, std::string_view>, 7> kReasons{{
    {StopReason::User, "user"},
    {StopReason::TeleopEnded, "teleop_ended"},
    {StopReason::ChannelFailed, "channel_failed"},
    {StopReason::FinalizeFailed, "finalize_failed"},
    {StopReason::StartupFailed, "startup_failed"},
    {StopReason::Forced, "forced"},
    {StopReason::Aborted, "aborted"},
}};

template <class E, std::size_t N>
std::string_view text_of(const std::array<std::pair<E, std::string_view>, N>& table, E v) {
  for (const auto& [e, t] : table) {
    if (e == v) return t;
  }
  return {};
}
template <class E, std::size_t N>
bool value_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text, E& out) {
  for (const auto& [e, t] : table) {
    if (t == text) {
      out = e;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view to_string(RecordingStatus s) { return text_of(kStatuses, s); }
bool from_text(std::string_view text, RecordingStatus& out) { return value_of(kStatuses, text, out); }
std::string_view to_string(StopReason r) { return text_of(kReasons, r); }
bool from_text(std::string_view text, StopReason& out) {
  if (text == "teleop_disconnected") {
    out = StopReason::TeleopEnded;
    return true;
  }
  return value_of(kReasons, text, out);
}

std::expected<std::string, std::string> manifest_text(const RecordingManifest& m) {
  auto text = report::json_text(m, OutputMode::Json);
  if (!text) return std::unexpected(text.error().message());
  return *text + "\n";
}

std::expected<RecordingManifest, std::string> read_recording_manifest(std::string_view text) {
  return read_record<RecordingManifest>(text);
}

std::expected<RunManifest, std::string> read_run_manifest(std::string_view text) {
  return read_record<RunManifest>(text);
}

}  // namespace zarn::cli::record
