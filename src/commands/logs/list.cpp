// `zarn logs list`: the text log files of the log directory in a date range, optionally of some sources only.
// Device dumps are found and counted but not listed.
#include <system_error>

#include "commands/logs/logs.hpp"
#include "commands/logs/sources.hpp"
#include "format/format.hpp"
#include "infra/log_dir.hpp"
#include "report/emit.hpp"
#include "report/logs.hpp"

namespace zarn::cli::logs {

CommandResult run_logs_list(CommandEnv& env, const ListArgs& args) {
  auto dir = infra::resolve_log_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  const auto today = local_today();
  // Without a first date (no --days, or one reaching before the calendar) every date up to today.
  const auto first = args.days ? first_date_of(*args.days, today) : std::nullopt;
  const DateRange range{first.value_or(kEarliestDate), today};

  zarn::doctor::LogDiscoveryOptions options{.dir = *dir, .first = range.from, .last = range.to, .sources = {}};
  if (!args.source.empty()) {
    auto sources = parse_text_sources(args.source, "list");
    if (!sources) return std::unexpected(std::move(sources).error());
    options.sources = std::move(*sources);
  }
  auto found = zarn::doctor::discover_log_files(options);
  if (!found) return fail("failed to scan log directory: " + found.error().message);

  report::LogListReport report{
      .directory = format::lossy_utf8(dir->native()),
      .date_range = first ? zarn::doctor::format_log_date(range.from) + " .. " + zarn::doctor::format_log_date(range.to)
                          : "up to " + zarn::doctor::format_log_date(range.to),
      .days = args.days,
      .total = found->size(),
      .shown = 0,
      .files = {}};
  for (const zarn::doctor::LogFile& file : *found) {
    if (file.is_dump) continue;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file.path, ec);
    report.files.push_back({.source = std::string(file.source.text()),
                            .date = zarn::doctor::format_log_date(file.date),
                            .file_name = file.file_name,
                            .kind = "log",
                            .size_bytes = ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  report.shown = report.files.size();
  if (auto emitted = report::emit(env.output_mode, report); !emitted) return std::unexpected(emitted.error());
  return ExitCode{0};
}

}  // namespace zarn::cli::logs
