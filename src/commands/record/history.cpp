#include "commands/record/history.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "commands/record/manifest.hpp"
#include "commands/record/run_dir.hpp"
#include "format/format.hpp"
#include "report/emit.hpp"
#include "zarn/runtime/file_lock.hpp"

namespace zarn::cli::record {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// "recording" while another process holds the lock, "interrupted" when nobody does or there is no lock file; an
// error text when the probe itself failed.
std::expected<std::string, std::string> live_status(const fs::path& dir) {
  // The probe's lock, when it gets one, is released at once.
  auto probe = rt::FileLock::acquire(dir / "active.lock", {.wait = false, .create = false});
  if (probe || probe.error() == std::errc::no_such_file_or_directory) return "interrupted";
  if (probe.error() == std::errc::operation_would_block) return "recording";
  return std::unexpected(probe.error().message());
}

}  // namespace

std::expected<report::HistoryReport, Error> collect_recording_history(std::optional<std::uint32_t> days) {
  auto root = recordings_root();
  if (!root) return std::unexpected(root.error());
  report::HistoryReport out;
  std::error_code ec;
  if (!fs::exists(*root, ec) || ec) return out;
  std::optional<format::Timestamp> cutoff;
  if (days) cutoff = now_timestamp() - std::chrono::seconds(std::int64_t{*days} * 86'400);

  fs::directory_iterator it(*root, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      out.failures.push_back(ec.message());
      break;
    }
    std::error_code e;
    if (!it->is_directory(e)) continue;  // plain files are not runs
    const fs::path dir = it->path();
    const auto text = read_text(dir / "manifest.json");
    if (!text) {
      out.failures.push_back("failed to read recording " + dir.string());
      continue;
    }
    auto m = read_recording_manifest(*text);
    if (!m) {
      out.failures.push_back("invalid recording manifest in " + dir.string());
      continue;
    }
    if (m->schema_version != 1) {
      out.failures.push_back("unsupported recording manifest version " + std::to_string(m->schema_version) + " in " +
                             dir.string());
      continue;
    }
    if (cutoff) {
      if (const auto at = format::parse_rfc3339(m->started_at); at && *at < *cutoff) continue;
    }
    std::string status(to_string(m->status));
    if (m->status == RecordingStatus::Preparing || m->status == RecordingStatus::Recording) {
      auto live = live_status(dir);
      if (!live) {
        out.failures.push_back("failed to inspect recording lock in " + dir.string() + ": " + live.error());
        continue;
      }
      status = *live;
    }
    out.recordings.push_back({.run_id = m->run_id,
                              .preset = m->preset,
                              .started_at = m->started_at,
                              .duration_s = m->recording.duration_s,
                              .size_bytes = m->recording.size_bytes,
                              .status = std::move(status),
                              .path = format::lossy_utf8(dir.native()),
                              .devices = std::move(m->devices),
                              .channels = std::move(m->channels),
                              .failures = std::move(m->failures)});
  }
  // Newest first; unparsable starts after every parsable one; ties by the text, greater first.
  std::stable_sort(out.recordings.begin(), out.recordings.end(), [](const auto& a, const auto& b) {
    const auto ta = format::parse_rfc3339(a.started_at);
    const auto tb = format::parse_rfc3339(b.started_at);
    if (ta && tb && *ta != *tb) return *ta > *tb;
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    return a.started_at > b.started_at;
  });
  return out;
}

CommandResult list_recording_history(OutputMode mode, std::optional<std::uint32_t> days) {
  auto r = collect_recording_history(days);
  if (!r) return std::unexpected(r.error());
  if (auto ok = report::emit(mode, *r); !ok) return std::unexpected(ok.error());
  return r->failures.empty() ? 0 : 1;
}

}  // namespace zarn::cli::record
