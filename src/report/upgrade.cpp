#include "report/upgrade.hpp"

#include <algorithm>
#include <charconv>

#include "console/style.hpp"
#include "format/format.hpp"
#include "report/text.hpp"

namespace zarn::cli::report {

using namespace console;

namespace {

// A semantic version's parts that decide precedence (build metadata does not).
struct SemVer {
  std::uint64_t major, minor, patch;
  std::string_view pre;
  bool operator==(const SemVer&) const = default;
};

bool numeric_identifier(std::string_view s, std::uint64_t* value = nullptr) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (value != nullptr) *value = v;
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-]; with `numeric_rule` (pre-release) numeric ones have no leading zero.
bool identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view id = s.substr(start, dot - start);
    if (id.empty()) return false;
    const bool all_digits = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool valid = std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!valid || (numeric_rule && all_digits && id.size() > 1 && id[0] == '0')) return false;
    if (dot == s.size()) return true;
    start = dot + 1;
  }
}

std::optional<SemVer> parse_semver(std::string_view s) {
  std::string_view build;
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (!identifiers(build, false)) return std::nullopt;
  }
  SemVer v{};
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (!identifiers(v.pre, true)) return std::nullopt;
  }
  const auto d1 = s.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : s.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!numeric_identifier(s.substr(0, d1), &v.major) || !numeric_identifier(s.substr(d1 + 1, d2 - d1 - 1), &v.minor) ||
      !numeric_identifier(s.substr(d2 + 1), &v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::string_view without_leading_v(std::string_view s) {
  s.remove_prefix(std::min(s.find_first_not_of('v'), s.size()));
  return s;
}

std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::string device_block(const DeviceFirmwares& d) {
  if (d.error) return d.sn + ": failed — " + *d.error;
  std::string out = style_cyan(d.sn) + " (current: " + style_cyan(d.current_version.value_or("unknown")) + ")\n";
  Table table = new_table();
  table.set_header({cell("Version"), cell("Released"), cell("Size"), cell("Notes")});
  for (std::size_t i = 0; i < d.firmwares.size(); ++i) {
    const FirmwareInfo& f = d.firmwares[i];
    std::vector<std::string> tags;
    if (i == 0) tags.emplace_back("latest");
    if (d.current_version && same_version(f.version, *d.current_version)) tags.emplace_back("current");
    std::string version = f.version;
    for (std::size_t t = 0; t < tags.size(); ++t) version += (t == 0 ? " (" : ", ") + tags[t];
    if (!tags.empty()) version += ")";
    table.add_row({cell(version), cell(release_date_text(f)), cell(format::firmware_size_text(f.file_size)),
                   cell(release_summary_line(f.manifest).value_or(""))});
  }
  return out + table_text(table);
}

std::optional<std::string> seconds_text(const std::optional<std::uint64_t>& s) {
  return s ? std::optional(std::to_string(*s) + "s") : std::nullopt;
}

}  // namespace

std::optional<std::string> release_summary_line(const Manifest& manifest) {
  const core::json::Value* notes = core::json::find_path(manifest.release_notes, {"en-US", "update_description"});
  if (notes == nullptr || !notes->is_string()) return std::nullopt;
  std::string_view rest = notes->as_string();
  while (!rest.empty()) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trim_blanks(rest.substr(0, nl));
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (line.empty() || line.starts_with("**")) continue;  // a heading is no summary
    std::string_view text = line;
    text.remove_prefix(std::min(text.find_first_not_of("-*"), text.size()));
    return std::string(trim_blanks(text));
  }
  return std::nullopt;
}

std::string release_date_text(const FirmwareInfo& firmware) {
  return std::string(format::date_part(firmware.manifest.release_date));
}

bool same_version(std::string_view a, std::string_view b) {
  const auto sa = parse_semver(a);
  const auto sb = parse_semver(b);
  if (sa && sb) return *sa == *sb;
  return without_leading_v(a) == without_leading_v(b);
}

std::string human_text(const UpgradeListReport& r) {
  std::string out;
  for (std::size_t i = 0; i < r.devices.size(); ++i) out += (i > 0 ? "\n" : "") + device_block(r.devices[i]);
  return out;
}

std::string human_text(const UpgradeCheckReport& r) {
  const auto updates = std::count_if(r.devices.begin(), r.devices.end(),
                                     [](const CheckRow& row) { return row.status == kUpdateAvailable; });
  const bool any_error =
      std::any_of(r.devices.begin(), r.devices.end(), [](const CheckRow& row) { return row.error.has_value(); });
  Table table = new_table();
  std::vector<Cell> header{cell("SN"), cell("Device Type"), cell("Current"), cell("Latest"), cell("Status")};
  if (any_error) header.push_back(cell("Error"));
  table.set_header(std::move(header));
  for (const CheckRow& row : r.devices) {
    std::vector<Cell> cells{cell(row.sn), cell_or_dash(row.device_type), cell_or_dash(row.current_version),
                            cell_or_dash(row.latest_version), status_cell(row.status)};
    if (any_error) cells.push_back(cell_or_dash(row.error));
    table.add_row(std::move(cells));
  }
  return std::to_string(updates) + "/" + std::to_string(r.devices.size()) + " device(s) have updates available\n" +
         table_text(table);
}

std::string human_text(const UpgradeReport& r) {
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
    std::vector<Cell> cells{cell(row.sn), status_cell(row.status), cell_or_dash(row.firmware_before),
                            cell_or_dash(row.firmware_after), cell_or_dash(seconds_text(row.duration_s))};
    if (detail) {
      std::optional<std::string> text = row.error;
      if (row.note) text = text ? *text + " — " + *row.note : *row.note;
      cells.push_back(cell_or_dash(text));
    }
    table.add_row(std::move(cells));
  }
  return summary + " (" + std::to_string(r.devices.size()) + " device(s))\n" + table_text(table);
}

std::string human_text(const RollbackReport& r) {
  Table table = new_table();
  table.set_header({cell("SN"), cell("Status"), cell("Before"), cell("After"), cell("Duration"), cell("Detail")});
  table.add_row({cell(r.sn), status_cell(r.status), cell_or_dash(r.firmware_before), cell_or_dash(r.firmware_after),
                 cell_or_dash(seconds_text(r.duration_s)), cell_or_dash(r.error)});
  return table_text(table);
}

}  // namespace zarn::cli::report
