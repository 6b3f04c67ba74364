/*
 * Keeps two small files under the home directory: the telemetry id and the record that the privacy
 * notice was shown. Both paths read the file first, act only if it lacks a usable value, then
 * create the parent directory and write atomically. Failures are not thrown: a missing id comes
 * back as nothing, and an unsaved notice record is ignored.
 */
#include "telemetry/identity.hpp"

#include <zarn/nlohmann_json.hpp>

#include <expected>
#include <fstream>
#include <iterator>
#include <system_error>

#include "log/atomic_file.hpp"
#include "telemetry/log.hpp"
#include "telemetry/paths.hpp"
#include "telemetry/settings.hpp"
#include "telemetry/text.hpp"
#include "zarn/core/uuid.hpp"

namespace zarn::sdk::telemetry {
namespace {

// Does not check the encoding: the id loader tests for UTF-8 itself, and the notice leaves that to
// the JSON parser.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// A directory that already exists is not an error, so this can run before every write.
std::expected<void, std::string> create_parent(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

std::optional<std::string> load_or_create_telemetry_id(const std::optional<std::filesystem::path>& home) {
  if (!home) return std::nullopt;
  const auto path = identity_file(*home);
  // A stored id is returned trimmed and the file is left as it is. A file that is missing, blank
  // or not UTF-8 falls through to a new id, which then replaces it.
  if (const auto text = read_text(path); text && valid_utf8(*text)) {
    const auto trimmed = trim_unicode_whitespace(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string id = core::random_uuid();
  if (auto made = create_parent(path); !made) {
    log::debug(log::kIdentityTarget,
               "Telemetry: failed to create directory " + path.parent_path().string() + ": " + made.error());
    // The new id is given up when it cannot be stored; otherwise each process would report under a
    // different one.
    return std::nullopt;
  }
  if (auto written = sdk::log::write_file_atomically(path, id); !written) {
    log::debug(log::kIdentityTarget,
               "Telemetry: failed to write telemetry_id to " + path.string() + ": " + written.error());
    return std::nullopt;
  }
  return id;
}

std::string privacy_notice_text() {
  return "\n\x1b[1mPrivacy Notice\x1b[0m\n"
         "Zarn SDK collects anonymous usage data to improve the product.\n"
         "No personal or sensitive information is collected.\n"
         "Privacy Policy: " +
         std::string(settings::kPrivacyPolicyUrl) +
         "\n"
         "If your environment has information security requirements, you can disable telemetry (no collection, no "
         "local storage, no upload) for the current process by setting:\n"
         "ZARN_TELEMETRY_DISABLE=1 <your_command>\n"
         "\n";
}

void show_privacy_notice_once(const std::optional<std::filesystem::path>& home, std::ostream& out) {
  if (!home) return;
  const auto path = storage_file(*home);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (const auto text = read_text(path)) {
    // With exceptions turned off, bad JSON comes back as a discarded value. That, or a top level
    // that is not an object, leaves doc empty and the notice is shown.
    auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) doc = std::move(parsed);
  }
  // The type is tested before get, which would throw on a string or a number. Only a real true
  // suppresses the notice.
  if (const auto it = doc.find("privacy_notice_shown"); it != doc.end() && it->is_boolean() && it->get<bool>()) return;

  // Printed and flushed before it is recorded, so an interruption in between repeats the notice
  // rather than losing it.
  out << privacy_notice_text() << std::flush;
  doc["privacy_notice_shown"] = true;
  // A file that cannot be written only means the notice comes again next time.
  if (!create_parent(path)) return;
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  (void)sdk::log::write_file_atomically(path, text);
}

}  // namespace zarn::sdk::telemetry
