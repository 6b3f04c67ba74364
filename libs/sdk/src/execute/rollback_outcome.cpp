/*
 * Turns the result of a rollback into TOML text. A failure to build the text is only logged and
 * gives an empty string, because the outcome it describes is already settled by then.
 */
#include "zarn/sdk/execute/rollback_outcome.hpp"

#include <limits>
#include <sstream>
#include <expected>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "execute/upgrade_log.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk {
namespace {

// An absent version leaves its key out, while a present but empty byte list is written as "0x", so
// the two can be told apart.
toml::table snapshot_table(const VersionSnapshot& s) {
  toml::table t;
  if (s.firmware_version) t.insert("firmware_version", *s.firmware_version);
  if (s.master_version_detail) t.insert("master_version_detail_hex", version_hex(*s.master_version_detail));
  if (s.slave_version) t.insert("slave_version_hex", version_hex(*s.slave_version));
  return t;
}

std::expected<std::string, std::string> outcome_toml(const RollbackOutcome& o) {
  // TOML integers are signed 64-bit: a longer duration has no faithful form.
  if (o.duration_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(fmt::format("duration_ms {} does not fit a TOML integer", o.duration_ms));
  }
  toml::table doc;
  doc.insert("slave_bitmap", static_cast<std::int64_t>(o.slave_bitmap));
  doc.insert("duration_ms", static_cast<std::int64_t>(o.duration_ms));
  doc.insert("before", snapshot_table(o.before));
  doc.insert("after", snapshot_table(o.after));
  std::ostringstream out;
  out << doc << '\n';
  return out.str();
}

}  // namespace

// Bytes keep their order and take two lower-case digits each: {0x01, 0xAB} gives "0x01ab".
std::string version_hex(std::span<const std::uint8_t> bytes) {
  std::string out = "0x";
  out.reserve(2 + 2 * bytes.size());
  for (const std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string rollback_outcome_text(const RollbackOutcome& outcome) {
  std::expected<std::string, std::string> text;
  // Building the table or the stream may throw, for example when memory runs out; caught here,
  // that ends in the same warning as an oversized duration.
  try {
    text = outcome_toml(outcome);
  } catch (const std::exception& e) {
    text = std::unexpected(std::string(e.what()));
  }
  if (text) return std::move(*text);
  rt::log::warn(detail::kRollbackTarget, "Failed to serialize rollback outcome: {}", text.error());
  return {};
}

}  // namespace zarn::sdk
