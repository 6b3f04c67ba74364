/*
 * Renders the upgrade reports as terminal text: each human_text overload reads its report and
 * returns one string. The list report becomes one block per device, while the check, upgrade and
 * rollback reports become a single table, the first two under a summary line. Small helpers keep
 * an absent value absent until cell_or_dash makes a cell of it. Columns that depend on the data
 * are decided once, before the header is built.
 */
#include "report/upgrade.hpp"

#include <algorithm>

#include "console/lines.hpp"
#include "console/style.hpp"
#include "format/format.hpp"
#include "report/text.hpp"
#include "zarn/core/semver.hpp"

namespace zarn::cli::report {

using namespace console;

namespace {

// The result is a view into the argument, so it must not outlive the text behind it. Carriage
// returns count as blanks, so a line cut from CRLF text ends cleanly.
std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::string device_block(const DeviceFirmwares& d) {
  if (d.error) return d.sn + ": failed — " + escape_control_chars(*d.error);
  std::string out = style_cyan(d.sn) + " (current: " + style_cyan(d.current_version.value_or("unknown")) + ")\n";
  Table table = new_table();
  table.set_header({cell("Version"), cell("Released"), cell("Size"), cell("Notes")});
  for (std::size_t i = 0; i < d.firmwares.size(); ++i) {
    const FirmwareInfo& f = d.firmwares[i];
    std::vector<std::string> tags;
    // The tag rests on position alone: no versions are compared, so the list must arrive newest
    // first.
    if (i == 0) tags.emplace_back("latest");
    if (d.current_version && core::versions_match(f.version, *d.current_version)) tags.emplace_back("current");
    std::string version = f.version;
    // The first tag opens the bracket and later ones follow a comma, so with both tags 1.4.0
    // becomes "1.4.0 (latest, current)"; without tags the version stays bare.
    for (std::size_t t = 0; t < tags.size(); ++t) version += (t == 0 ? " (" : ", ") + tags[t];
    if (!tags.empty()) version += ")";
    table.add_row({cell(version), cell(release_date_text(f)), cell(format::firmware_size_text(f.file_size)),
                   cell(release_summary_line(f.manifest).value_or(""))});
  }
  return out + table_text(table);
}

// An error can carry text a service sent; a terminal sees its control characters escaped.
std::optional<std::string> error_text(const std::optional<std::string>& error) {
  return error ? std::optional(escape_control_chars(*error)) : std::nullopt;
}

// Versions and notes come from the device and the catalog: one line each, every control character shown.
std::optional<std::string> shown(const std::optional<std::string>& text) {
  return text ? std::optional(format::escape_controls(*text)) : std::nullopt;
}

std::optional<std::string> seconds_text(const std::optional<std::uint64_t>& s) {
  return s ? std::optional(std::to_string(*s) + "s") : std::nullopt;
}

}  // namespace

std::optional<std::string> release_summary_line(const Manifest& manifest) {
  return release_summary_line(manifest.release_notes);
}

std::optional<std::string> release_summary_line(const core::json::Value& release_notes) {
  const core::json::Value* notes = core::json::find_path(release_notes, {"en-US", "update_description"});
  if (notes == nullptr || !notes->is_string()) return std::nullopt;
  std::string_view rest = notes->as_string();
  while (!rest.empty()) {
    // Without a newline find returns npos, and min turns that into the length of the rest, so the
    // last line is read like the others. For "**Fixes**\n- Faster start" nl is 9 and ten
    // characters go; then nl is 14, the whole rest, and the summary is "Faster start".
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trim_blanks(rest.substr(0, nl));
    // Advancing before the tests lets continue move on to the next line; the clamp matters because
    // removing more than the view holds is undefined behaviour.
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (line.empty() || line.starts_with("**")) continue;  // a heading is no summary
    std::string_view text = line;
    // A line of markers alone, such as "---", has no other character, so the clamp removes it
    // whole and the result is an empty string rather than nullopt.
    text.remove_prefix(std::min(text.find_first_not_of("-*"), text.size()));
    return std::string(trim_blanks(text));
  }
  return std::nullopt;
}

std::string release_date_text(const FirmwareInfo& firmware) {
  return std::string(format::date_part(firmware.manifest.release_date));
}

std::string human_text(const UpgradeListReport& r) {
  std::string out;
  for (std::size_t i = 0; i < r.devices.size(); ++i) out += (i > 0 ? "\n" : "") + device_block(r.devices[i]);
  return out;
}

std::string human_text(const UpgradeCheckReport& r) {
  // Rows are counted by exact status text, so whoever fills status has to use this constant.
  const auto updates = std::count_if(r.devices.begin(), r.devices.end(),
                                     [](const CheckRow& row) { return row.status == kUpdateAvailable; });
  // This flag governs both the header and the rows below; testing it in just one place would leave
  // them with different numbers of cells.
  const bool any_error =
      std::any_of(r.devices.begin(), r.devices.end(), [](const CheckRow& row) { return row.error.has_value(); });
  Table table = new_table();
  std::vector<Cell> header{cell("SN"), cell("Device Type"), cell("Current"), cell("Latest"), cell("Status")};
  if (any_error) header.push_back(cell("Error"));
  table.set_header(std::move(header));
  for (const CheckRow& row : r.devices) {
    std::vector<Cell> cells{cell(row.sn), cell_or_dash(row.device_type), cell_or_dash(row.current_version),
                            cell_or_dash(row.latest_version), status_cell(row.status)};
    if (any_error) cells.push_back(cell_or_dash(error_text(row.error)));
    table.add_row(std::move(cells));
  }
  return std::to_string(updates) + "/" + std::to_string(r.devices.size()) + " device(s) have updates available\n" +
         table_text(table);
}

std::string human_text(const UpgradeReport& r) {
  // Statuses outside the three counted here still add to the device total, so the counts need not
  // sum to it. Two ok and one failed give "2 upgraded, 1 failed (3 device(s))".
  const auto count = [&](std::string_view status) {
    return std::count_if(r.devices.begin(), r.devices.end(),
                         [&](const UpgradeRow& row) { return row.status == status; });
  };
  const auto skipped = count("skipped");
  const auto failed = count("failed");
  std::string summary = std::to_string(count("ok")) + " upgraded";
  if (skipped > 0) summary += ", " + style_yellow_bold(std::to_string(skipped) + " skipped");
  if (failed > 0) summary += ", " + style_red_bold(std::to_string(failed) + " failed");

  const bool detail = std::any_of(r.devices.begin(), r.devices.end(),
                                  [](const UpgradeRow& row) { return row.note || row.error; });
  Table table = new_table();
  std::vector<Cell> header{cell("SN"), cell("Status"), cell("Before"), cell("After"), cell("Duration")};
  if (detail) header.push_back(cell("Detail"));
  table.set_header(std::move(header));
  for (const UpgradeRow& row : r.devices) {
    std::vector<Cell> cells{cell(format::escape_controls(row.sn)), status_cell(row.status),
                            cell_or_dash(shown(row.firmware_before)), cell_or_dash(shown(row.firmware_after)),
                            cell_or_dash(seconds_text(row.duration_s))};
    if (detail) {
      std::optional<std::string> text = error_text(row.error);
      // A row may carry both texts: the error comes first and the note follows the dash.
      if (const auto note = shown(row.note)) text = text ? *text + " — " + *note : *note;
      cells.push_back(cell_or_dash(text));
    }
    table.add_row(std::move(cells));
  }
  return summary + " (" + std::to_string(r.devices.size()) + " device(s))\n" + table_text(table);
}

std::string human_text(const RollbackReport& r) {
  Table table = new_table();
  table.set_header({cell("SN"), cell("Status"), cell("Before"), cell("After"), cell("Duration"), cell("Detail")});
  table.add_row({cell(format::escape_controls(r.sn)), status_cell(r.status), cell_or_dash(shown(r.firmware_before)),
                 cell_or_dash(shown(r.firmware_after)),
                 cell_or_dash(seconds_text(r.duration_s)), cell_or_dash(error_text(r.error))});
  return table_text(table);
}

}  // namespace zarn::cli::report
